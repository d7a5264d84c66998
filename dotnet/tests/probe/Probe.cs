// Sink scenarios that can only fail by hanging or crashing the process, so
// the tests run them in a process of their own, with a time limit:
//   IccheciProbe.exe exit     ends the process while the library still holds
//                             the binding's sink: a sink set, a channel never
//                             disposed, and a background thread tracing
//                             through the sink as Main returns (needs iccsim
//                             on the stub pipe).
//   IccheciProbe.exe replace  one thread traces through a sink that replaces
//                             the sink, while the main thread replaces it too.
//   IccheciProbe.exe default  nothing set: a failed open's line goes to the
//                             trace source (a listener prints it on standard
//                             error), not to standard output; after
//                             Library.TraceToStandardOutput() to standard output.
//   IccheciProbe.exe exit-race
//                             the exit's hook runs between a setter's look at
//                             the table and its call into the library (forced:
//                             the binding's IccSetTraceSink is wrapped, by
//                             reflection); the library must then write to
//                             standard output, not to the sink.
// Each prints one line and ends with code 0.
using System;
using System.Diagnostics;
using System.Reflection;
using System.Threading;
using Iccheci;

internal static class Probe
{
    private static int calls;

    private static int Main(string[] args)
    {
        string mode = args.Length > 0 ? args[0] : "";
        if (mode == "exit")
            return Exit();
        if (mode == "replace")
            return Replace();
        if (mode == "default")
            return Default();
        if (mode == "exit-race")
            return ExitRace();
        Console.Error.WriteLine("probe: usage: IccheciProbe.exe exit|replace|default|exit-race");
        return 2;
    }

    private sealed class ToStandardError : TraceListener
    {
        public override void TraceEvent(TraceEventCache cache, string source, TraceEventType type, int id,
                                        string message)
        {
            Console.Error.WriteLine("listener: " + type + " " + message);
        }

        public override void Write(string message) { }

        public override void WriteLine(string message) { }
    }

    private static void FailedOpen()
    {
        try
        {
            Channel.OpenStub().Dispose();
        }
        catch (IccLibException)
        {
        }
    }

    private static int Default()
    {
        Library.TraceSource.Listeners.Add(new ToStandardError());
        Console.WriteLine("default probe: opening twice");
        Console.Out.Flush();
        FailedOpen();                       // to the trace source
        Library.TraceToStandardOutput();
        FailedOpen();                       // to standard output
        return 0;
    }

    // Stands in front of the binding's IccSetTraceSink: on the first call that
    // gives the library a sink, runs the exit's hook before passing it on.
    private sealed class ExitFirst
    {
        internal Delegate Real;
        internal MethodInfo OnExit;
        private bool fired;

        public uint Call(IntPtr sink, IntPtr context)
        {
            if (!fired && sink != IntPtr.Zero)
            {
                fired = true;
                OnExit.Invoke(null, new object[] { null, EventArgs.Empty });
            }
            return (uint)Real.DynamicInvoke(sink, context);
        }
    }

    private static int ExitRace()
    {
        const BindingFlags any = BindingFlags.NonPublic | BindingFlags.Public | BindingFlags.Static |
                                 BindingFlags.Instance;
        int texts = 0;
        Library.TraceSink = t => { };
        Assembly binding = typeof(Library).Assembly;
        object bound = binding.GetType("Iccheci.Native").GetProperty("Lib", any).GetValue(null, null);
        FieldInfo field = bound.GetType().GetField("SetTraceSink", any);
        var wrapper = new ExitFirst
        {
            Real = (Delegate)field.GetValue(bound),
            OnExit = typeof(Library).GetMethod("OnExit", any),
        };
        field.SetValue(bound, Delegate.CreateDelegate(field.FieldType, wrapper, "Call"));
        Library.TraceSink = t => Interlocked.Increment(ref texts);   // the exit comes in between
        Console.Out.Flush();
        FailedOpen();
        Console.Out.Flush();
        Console.WriteLine("exit-race probe: the sink got " + Volatile.Read(ref texts) + " texts after the exit");
        return 0;
    }

    private static int Exit()
    {
        Channel ch = Channel.OpenStub();
        int texts = 0;
        Library.TraceSink = t => Interlocked.Increment(ref texts);
        Library.SetVerboseLevel(1);
        var busy = new Thread(() =>
        {
            for (;;)
            {
                ch.GetProfile();
                Interlocked.Increment(ref calls);
            }
        });
        busy.IsBackground = true;
        busy.Start();
        while (Volatile.Read(ref calls) < 20)
            Thread.Sleep(1);
        Console.WriteLine("exit probe: leaving after " + Volatile.Read(ref calls) + " calls, " +
                          Volatile.Read(ref texts) + " texts");
        Console.Out.Flush();
        return 0;
    }

    private static int Replace()
    {
        // No simulator: each failed open traces "Could not open pipe." at
        // every level, on the thread that opens.
        Environment.SetEnvironmentVariable("XDG_RUNTIME_DIR", "/nonexistent-iccheci-probe");
        int inner = 0, outer = 0, opens = 0;
        Action<string> quiet = t => Interlocked.Increment(ref outer);
        Action<string> replacing = null;
        replacing = t =>
        {
            // A sink may set the sink: the library does not wait then, and
            // neither may the binding.
            int n = Interlocked.Increment(ref inner);
            Library.TraceSink = (n % 2) == 0 ? replacing : quiet;
        };
        var stop = new ManualResetEventSlim();
        var tracer = new Thread(() =>
        {
            while (!stop.IsSet)
            {
                Library.TraceSink = replacing;
                try
                {
                    Channel.OpenStub().Dispose();
                }
                catch (IccLibException)
                {
                    Interlocked.Increment(ref opens);
                }
            }
        });
        tracer.Start();
        for (int i = 0; i < 3000; ++i)
        {
            Library.TraceSink = (i % 2) == 0 ? quiet : replacing;
            if ((i % 100) == 0)
                Thread.Sleep(1);
        }
        stop.Set();
        tracer.Join();
        // However the setters raced, the library's sink is the one that
        // TraceSink reads.
        Action<string> current = Library.TraceSink;
        int innerBefore = Volatile.Read(ref inner), outerBefore = Volatile.Read(ref outer);
        try
        {
            Channel.OpenStub().Dispose();
        }
        catch (IccLibException)
        {
        }
        bool agree = current == quiet ? Volatile.Read(ref outer) == outerBefore + 1 && Volatile.Read(ref inner) == innerBefore
                   : current == replacing && Volatile.Read(ref inner) == innerBefore + 1 && Volatile.Read(ref outer) == outerBefore;
        if (!agree)
        {
            Console.WriteLine("replace probe: the library's sink is not the one TraceSink reads");
            return 1;
        }
        // The last sink set, from outside a sink, gets the trace.
        Library.TraceSink = quiet;
        int before = Volatile.Read(ref outer);
        try
        {
            Channel.OpenStub().Dispose();
        }
        catch (IccLibException)
        {
        }
        int after = Volatile.Read(ref outer);
        Console.WriteLine("replace probe: " + opens + " opens, " + inner + " texts replaced the sink, " +
                          "the last sink got " + (after - before));
        return after - before == 1 && inner > 0 ? 0 : 1;
    }
}
