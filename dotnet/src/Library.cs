// Library-wide calls: the version, the trace level and the trace sink.
// TraceSource's calls are compiled only where TRACE is defined.
#define TRACE
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;

namespace Iccheci
{
    /// <summary>
    /// The calls that concern the whole library: its version, the trace level
    /// and where the trace goes.
    /// </summary>
    /// <remarks>
    /// <para>The library traces hex dumps of every request and response at level
    /// 1, the device transport's steps at level 2, and a few failure lines
    /// (<c>"Could not open pipe."</c>) at every level, 0 included. Left to itself it
    /// writes them to the process's standard output, past <see cref="Console.Out"/>.
    /// This binding sends them to <see cref="System.Diagnostics.Trace"/>'s kind of
    /// log instead, the <see cref="TraceSource"/> named <c>Iccheci</c>, from the
    /// moment the library is loaded: the failure lines as
    /// <see cref="TraceEventType.Warning"/>, dumps and steps as
    /// <see cref="TraceEventType.Verbose"/>, one event per line or per dump, its
    /// trailing white space removed. The source's switch lets warnings through
    /// (<see cref="SourceLevels.Warning"/>) unless the application's configuration
    /// says otherwise, and its listeners are the configured ones, so nothing is
    /// printed unless the program adds a listener.</para>
    /// <para><see cref="TraceToStandardOutput"/> gives the library its own output
    /// back, <see cref="TraceSink"/> sends each text to a delegate, and
    /// <see cref="TraceToTraceSource"/> restores the default.</para>
    /// </remarks>
    public static class Library
    {
        /// <summary>The version of the native library loaded (<c>"0.3.0"</c>).</summary>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static string Version
        {
            get { return Marshal.PtrToStringAnsi(Native.Lib.GetLibraryVersion()); }
        }

        /// <summary>The path the native library was loaded from, and which step of the
        /// search found it (<c>"ICCHECI_LIBRARY"</c>, <c>"beside the assembly"</c>,
        /// <c>"system search"</c>).</summary>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static string LoadedFrom
        {
            get { Native.Bound b = Native.Lib; return b.Path + " (" + b.FoundBy + ")"; }
        }

        /// <summary>The library's name for a status (<c>"IccLibReceiveError"</c>),
        /// <c>"unknown"</c> for a value it does not know.</summary>
        /// <param name="status">Any value.</param>
        /// <returns>The name.</returns>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static string StatusName(IccLibStatus status)
        {
            return Native.Lib.NameOf((uint)status);
        }

        /// <summary>Sets the trace level: 0 silent, 1 hex dumps, 2 dumps and the device
        /// transport's steps. Takes effect at the next trace decision of every call
        /// under way.</summary>
        /// <param name="level">0, 1 or 2.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="level"/> is not 0, 1 or 2;
        /// nothing is changed.</exception>
        /// <exception cref="IccLibException">The library refused the level.</exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static void SetVerboseLevel(int level)
        {
            if (level < 0 || level > 2)
                throw new ArgumentOutOfRangeException("level", level, "the trace level is 0, 1 or 2");
            Native.Bound lib = Native.Lib;
            uint st = lib.SetVerboseLevel((byte)level);
            if (st != 0)
                throw new IccLibException((IccLibStatus)st, "IccSetVerboseLevel", lib.NameOf(st));
        }

        // ---- The trace source, the default sink.

        private static readonly TraceSource source = new TraceSource("Iccheci", SourceLevels.Warning);
        private static readonly Regex dumpOrStep = new Regex("^(Func: |\\[|[0-9a-f]{2} )");
        private static readonly Action<string> toTraceSource = ToTraceSource;
        [ThreadStatic] private static StringBuilder heldPieces;

        /// <summary>The trace source named <c>Iccheci</c> that receives the library's
        /// trace by default. Add listeners to it, or set its switch
        /// (<c>Library.TraceSource.Switch.Level = SourceLevels.All</c> for the dumps),
        /// in code or in the application's configuration.</summary>
        public static TraceSource TraceSource
        {
            get { return source; }
        }

        /// <summary>The event type that the default sink gives <paramref name="text"/>:
        /// <see cref="TraceEventType.Verbose"/> for hex dumps and the device transport's
        /// steps, <see cref="TraceEventType.Warning"/> for the lines that the library
        /// prints at every trace level.</summary>
        /// <param name="text">A trace text.</param>
        /// <returns>The event type.</returns>
        public static TraceEventType TraceEventTypeOf(string text)
        {
            return text != null && dumpOrStep.IsMatch(text) ? TraceEventType.Verbose : TraceEventType.Warning;
        }

        private static void ToTraceSource(string text)
        {
            // A dump of more than 4096 bytes comes in pieces; all but the last
            // end without a line end. One event for the whole dump.
            StringBuilder held = heldPieces;
            if (!text.EndsWith("\n", StringComparison.Ordinal) &&
                ((held != null && held.Length > 0) || text.StartsWith("Func: ", StringComparison.Ordinal)))
            {
                if (held == null)
                    heldPieces = held = new StringBuilder();
                held.Append(text);
                return;
            }
            if (held != null && held.Length > 0)
            {
                text = held.Append(text).ToString();
                held.Length = 0;
            }
            source.TraceEvent(TraceEventTypeOf(text), 0, text.TrimEnd());
        }

        /// <summary>Sends the trace to <see cref="TraceSource"/> (the default, as when
        /// the library is loaded).</summary>
        /// <exception cref="IccLibException">The library refused (see <see cref="TraceSink"/>).</exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static void TraceToTraceSource()
        {
            SetSink(toTraceSource);
        }

        /// <summary>Gives back the library's own behaviour: the trace goes to the
        /// process's standard output (the same as <c>TraceSink = null</c>).</summary>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static void TraceToStandardOutput()
        {
            SetSink(null);
        }

        // Called once, when the library is loaded: the default sink.
        internal static void OnLoaded()
        {
            try
            {
                SetSink(toTraceSource);
            }
            catch (IccLibException)
            {
                // Loaded from inside one of the library's sink calls with every
                // slot held: the default stays off, and TraceSink says so.
            }
        }

        /// <summary>Writes every exchange of the process from now on to a pcapng capture
        /// at <paramref name="path"/> (a file, a FIFO or, on Linux, a SOCK_SEQPACKET
        /// socket; on Windows a file or a named pipe), which Wireshark decodes with the
        /// dissector iccheci.lua; null turns the capture off. IccSetCapture in
        /// iccheci.h says more.</summary>
        /// <param name="path">The capture's path, or null.</param>
        /// <exception cref="IccLibException">The path could not be opened or written
        /// (the library's line naming the path and the error goes to the trace); the
        /// capture is off.</exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static void SetCapture(string path)
        {
            Native.Bound lib = Native.Lib;
            uint st = lib.SetCapture(path);
            if (st != 0)
                throw new IccLibException((IccLibStatus)st, "IccSetCapture", lib.NameOf(st));
        }

        // ---- The trace sink.
        //
        // The library is given one delegate, `trampoline`, created once and
        // rooted by a static field for the process's life, so the garbage
        // collector never frees what the library may call, whatever a caller
        // does. Each set passes a new context number; `sinks` maps the numbers
        // still in use to the caller's delegates. The library swaps (sink,
        // context) as one value, waits for the old pair's calls when it is set
        // from outside a sink, and does not wait when set from inside one.
        //
        // No lock is held across IccSetTraceSink: a sink that sets the sink,
        // on a thread the setter waits for, would otherwise wait for that
        // lock for ever. `sinksLock` guards the table alone and nothing is
        // called while it is held. `changes` counts every change of what the
        // library should hold (a set, the exit): a setter whose call into the
        // library saw a change come in between calls it again with what is in
        // force now, so that the last call matches the table, at exit too.
        private static readonly Native.TraceSink trampoline = Trampoline;
        private static readonly object sinksLock = new object();
        private static readonly Dictionary<long, Action<string>> sinks = new Dictionary<long, Action<string>>();
        private static long nextContext;
        private static long latestContext;       // the context of the last set, in call order
        private static Action<string> latestSink;
        private static long appliedContext;      // what the library was last given: 0 standard output
        private static Action<string> appliedSink;
        private static long changes;
        private static bool exiting;
        private static IntPtr trampolinePointer;
        private static int exitHooked;

        /// <summary>
        /// The delegate that receives the library's trace, or null for standard
        /// output. By default, from the moment the library is loaded, the one that
        /// writes to <see cref="TraceSource"/>.
        /// </summary>
        /// <remarks>
        /// <para>The delegate gets one call per line or per hex dump, with the exact
        /// text (line ends included) that would otherwise go to standard output. It
        /// runs on the thread of the call that traces, while that call waits; calls
        /// from several threads may overlap. An exception it throws is caught and that
        /// text is lost; the call goes on.</para>
        /// <para>Setting it is safe while other threads make calls: a text goes whole to
        /// the old delegate or the new one. Set from outside a sink, the old delegate
        /// is no longer called once the setter returns. Set from inside a sink (a sink
        /// may set the sink), the setter never waits, and the old delegate may still be
        /// running on other threads when it returns; a text the library still routes
        /// to a replaced delegate after that goes to the current one. The binding
        /// holds the delegate it hands the library for the process's life, and at
        /// process exit or when the application domain unloads it gives the trace
        /// back to standard output.</para>
        /// <para>The library keeps sinks in a fixed number of slots. Set from inside one
        /// of the library's sink calls while sinks still running on other threads hold
        /// every other slot, the library refuses: the setter throws
        /// <see cref="IccLibException"/> (<see cref="IccLibStatus.Error"/>,
        /// <c>IccSetTraceSink</c>) and nothing changes.</para>
        /// </remarks>
        /// <exception cref="IccLibException">The library refused the sink; nothing changed.</exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static Action<string> TraceSink
        {
            get { lock (sinksLock) return latestSink; }
            set { SetSink(value); }
        }

        private static void SetSink(Action<string> sink)
        {
            Native.Bound lib = Native.Lib;
            HookExit();
            lock (sinksLock)
            {
                long context = ++nextContext;
                if (sink != null)
                    sinks[context] = sink;
                latestContext = context;
                latestSink = sink;
                ++changes;
                if (trampolinePointer == IntPtr.Zero)
                    trampolinePointer = Marshal.GetFunctionPointerForDelegate(trampoline);
            }
            for (;;)
            {
                long seen, context;
                Action<string> target;
                lock (sinksLock)
                {
                    seen = changes;
                    context = latestContext;
                    target = exiting ? null : latestSink;
                }
                uint st = target == null ? lib.SetTraceSink(IntPtr.Zero, IntPtr.Zero)
                                         : lib.SetTraceSink(trampolinePointer, new IntPtr(context));
                lock (sinksLock)
                {
                    // Another set, or the exit, came between this one's look at
                    // the table and its call into the library: the library may
                    // now hold an older pair. Give it what is in force now.
                    if (changes != seen)
                        continue;
                    if (st != 0)
                    {
                        // Refused: the library keeps the pair it had; so does
                        // the table. A setter racing this one applies it again.
                        if (latestContext == context)
                        {
                            latestContext = appliedContext;
                            latestSink = appliedSink;
                            ++changes;
                            DropStale();
                        }
                        throw IccLibException.WithDetail((IccLibStatus)st, "IccSetTraceSink", lib.NameOf(st),
                            "the library refused the sink: it was set from inside one of the library's " +
                            "sink calls while sinks still running on other threads held every other " +
                            "slot; nothing changed");
                    }
                    appliedContext = target == null ? 0 : context;
                    appliedSink = target;
                    DropStale();
                    return;
                }
            }
        }

        // The numbers of replaced sinks go (called under sinksLock); a text that
        // still comes with one goes to the current sink.
        private static void DropStale()
        {
            var stale = new List<long>();
            foreach (long k in sinks.Keys)
                if (k != latestContext && k != appliedContext)
                    stale.Add(k);
            foreach (long k in stale)
                sinks.Remove(k);
        }

        private static void Trampoline(IntPtr context, IntPtr text, uint length)
        {
            // Nothing may escape into the library: every failure stays here.
            try
            {
                Action<string> sink;
                lock (sinksLock)
                {
                    if (!sinks.TryGetValue(context.ToInt64(), out sink))
                        sink = latestSink;
                }
                string s = "";
                if (text != IntPtr.Zero && length > 0)
                {
                    var bytes = new byte[length];
                    Marshal.Copy(text, bytes, 0, (int)length);
                    s = Encoding.UTF8.GetString(bytes);
                }
                if (sink != null)
                    sink(s);
                else
                {
                    Console.Out.Write(s);
                    Console.Out.Flush();
                }
            }
            catch (Exception)
            {
                // The sink's failure loses its text; the library's call goes on.
            }
        }

        private static void HookExit()
        {
            if (Interlocked.Exchange(ref exitHooked, 1) != 0)
                return;
            AppDomain.CurrentDomain.ProcessExit += OnExit;
            AppDomain.CurrentDomain.DomainUnload += OnExit;
        }

        // At exit, and when this domain unloads (which frees its delegates'
        // entry points), the library writes to standard output again. The
        // change is counted, so that a setter whose call into the library came
        // in between gives the library standard output again. The setter waits
        // for sink calls under way; it runs on a thread of its own, waited for
        // up to a second, so that a sink stuck at exit cannot stop the process
        // from ending (the trampoline stays rooted either way).
        private static void OnExit(object sender, EventArgs e)
        {
            Native.Bound lib;
            lock (sinksLock)
            {
                if (exiting)
                    return;
                exiting = true;
                ++changes;
                if (latestSink == null && appliedContext == 0 && sinks.Count == 0)
                    return;
                lib = Native.LoadedOrNull();
            }
            if (lib == null)
                return;
            var t = new Thread(() => lib.SetTraceSink(IntPtr.Zero, IntPtr.Zero));
            t.IsBackground = true;
            t.Start();
            t.Join(1000);
        }
    }
}
