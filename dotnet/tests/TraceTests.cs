// The trace level, the trace sent to a delegate, and the sink replaced while
// other threads trace, from outside and from inside sinks.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;

namespace Iccheci.Tests
{
    [TestFixture]
    public class TraceTests : SimTest
    {
        private const string RequestDump =
            "Func: HeciSendAndReceiveStub() is going to send [20] bytes of request:\n\n" +
            "00 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n\n";

        [Test]
        public void TheTraceGoesToTheDelegateUntilItIsRemoved()
        {
            Sim sim = Start("stub");
            var texts = new List<string>();
            Library.TraceSink = t => texts.Add(t);   // only the binding holds the lambda
            GC.Collect();   // what the library calls must outlive a collection while it is set
            GC.WaitForPendingFinalizers();
            Library.SetVerboseLevel(1);
            using (Channel ch = sim.Open())
            {
                ch.GetProfile();
                Assert.AreEqual(2, texts.Count);
                Assert.AreEqual(RequestDump, texts[0]);
                StringAssert.StartsWith("Func: HeciSendAndReceiveStub() received [24] bytes of response:\n\n" +
                                        "00 00 03 00 04 00 00 00 ", texts[1]);
                Library.SetVerboseLevel(0);
                ch.GetProfile();
                Assert.AreEqual(2, texts.Count);   // level 0: silent
                Library.SetVerboseLevel(1);
                Library.TraceSink = null;
                Assert.IsNull(Library.TraceSink);
                ch.GetProfile();   // to standard output now
            }
            Assert.AreEqual(2, texts.Count);
        }

        [Test]
        public void AFailingSinkLosesItsTextAndTheCallGoesOn()
        {
            Sim sim = Start("stub");
            int seen = 0;
            Library.TraceSink = t => { ++seen; throw new InvalidOperationException("sink failed"); };
            Library.SetVerboseLevel(1);
            using (Channel ch = sim.Open())
                Assert.AreEqual(4, ch.GetProfile().ProfileByte);
            Assert.AreEqual(2, seen);
        }

        [Test]
        public void TheLibraryVersionIsTheBindingsAndTheLevelTakes0To2()
        {
            Assert.AreEqual(BuildInfo.Version, Library.Version);
            // The assembly's own version, as .NET Framework and installers read it.
            Assert.AreEqual(new Version(BuildInfo.Version + ".0"),
                            typeof(Channel).Assembly.GetName().Version);
            StringAssert.Contains("(ICCHECI_LIBRARY)", Library.LoadedFrom);
            foreach (int level in new[] { 0, 1, 2 })
                Library.SetVerboseLevel(level);
            foreach (int bad in new[] { 3, -1, 255, 256, int.MinValue })
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.SetVerboseLevel(bad), bad.ToString());
            Assert.AreEqual("IccLibReceiveError", Library.StatusName(IccLibStatus.ReceiveError));
            Assert.AreEqual("unknown", Library.StatusName((IccLibStatus)7));
        }

        [Test]
        public void ASinkSwappedWhileAnotherThreadMakesCalls()
        {
            Sim sim = Start("device");
            var a = new List<string>();
            var b = new List<string>();
            Action<string> toA = t => { lock (a) a.Add(t); };
            Action<string> toB = t => { lock (b) b.Add(t); };
            Library.SetVerboseLevel(1);
            using (Channel ch = sim.Open())
            {
                var stop = new ManualResetEventSlim();
                Exception failure = null;
                int calls = 0;
                var caller = new Thread(() =>
                {
                    try
                    {
                        while (!stop.IsSet)
                        {
                            Assert.AreEqual(4, ch.GetProfile().ProfileByte);
                            ++calls;
                        }
                    }
                    catch (Exception e) { failure = e; }
                });
                caller.Start();
                Within(30000, "swapping the sink", () =>
                {
                    for (int i = 0; i < 300; ++i)
                    {
                        Library.TraceSink = (i % 3) == 0 ? toA : (i % 3) == 1 ? toB : null;
                        if (i % 50 == 0)
                        {
                            GC.Collect();
                            GC.WaitForPendingFinalizers();
                        }
                    }
                });
                // Set from outside a sink: once the setter returns, the old
                // delegate gets nothing more.
                Library.TraceSink = toA;
                int bCount;
                lock (b)
                    bCount = b.Count;
                Thread.Sleep(50);
                stop.Set();
                Assert.IsTrue(caller.Join(10000));
                Assert.IsNull(failure, failure == null ? "" : failure.ToString());
                Assert.Greater(calls, 0);
                lock (b)
                    Assert.AreEqual(bCount, b.Count, "the replaced sink was called after the setter returned");
                ch.GetProfile();
                // Every text arrived whole: a dump, from its first line to its end.
                foreach (string t in a.Concat(b))
                {
                    StringAssert.StartsWith("Func: HeciSendAndReceiveWin", t);
                    StringAssert.EndsWith("\n\n", t);
                }
                Assert.Greater(a.Count, 0);
            }
        }

        /// <summary>Collects what a trace source receives.</summary>
        private sealed class Collecting : TraceListener
        {
            internal readonly List<Tuple<TraceEventType, string>> Events = new List<Tuple<TraceEventType, string>>();

            public override void TraceEvent(TraceEventCache cache, string source, TraceEventType type, int id,
                                            string message)
            {
                lock (Events)
                    Events.Add(Tuple.Create(type, message));
            }

            public override void Write(string message) { }

            public override void WriteLine(string message) { }
        }

        [Test]
        public void TheTraceSourceGetsFailuresAsWarningsAndDumpsAsVerboseOneEventEach()
        {
            Sim sim = Start("stub");
            var listener = new Collecting();
            Library.TraceSource.Listeners.Add(listener);
            SourceLevels level = Library.TraceSource.Switch.Level;
            try
            {
                Library.TraceToTraceSource();
                Assert.IsNotNull(Library.TraceSink);
                Library.TraceSource.Switch.Level = SourceLevels.All;
                Library.SetVerboseLevel(1);
                byte[] request = Enumerable.Range(0, 5000).Select(i => (byte)i).ToArray();
                using (Channel ch = sim.Open())
                {
                    ch.GetProfile();
                    ch.SendAndReceive(request, 64);   // a dump of more than 4096 bytes, in two pieces
                }
                Library.SetVerboseLevel(0);
                Environment.SetEnvironmentVariable("XDG_RUNTIME_DIR", Path.Combine(Runtime, "nobody"));
                Assert.Throws<IccLibException>(() => Channel.OpenStub());
                var events = listener.Events;
                Assert.AreEqual(5, events.Count, string.Join("\n", events));
                Assert.AreEqual(Tuple.Create(TraceEventType.Verbose, RequestDump.TrimEnd()), events[0]);
                StringAssert.StartsWith("Func: HeciSendAndReceiveStub() received [24] bytes", events[1].Item2);
                Assert.AreEqual(Tuple.Create(TraceEventType.Verbose,
                    "Func: HeciSendAndReceiveStub() is going to send [5000] bytes of request:\n\n" +
                    string.Join(" ", request.Select(b => b.ToString("x2")))), events[2]);
                Assert.AreEqual(TraceEventType.Verbose, events[3].Item1);
                Assert.AreEqual(Tuple.Create(TraceEventType.Warning, "Could not open pipe."), events[4]);
                // The switch's default lets the warnings through, not the dumps.
                Assert.AreEqual(TraceEventType.Warning, Library.TraceEventTypeOf("Could not open pipe.\n"));
                Assert.AreEqual(TraceEventType.Verbose, Library.TraceEventTypeOf("[HeciSendAndReceiveWin] step\n"));
                // One call gives the library its standard output back.
                Library.TraceToStandardOutput();
                Assert.IsNull(Library.TraceSink);
                Assert.Throws<IccLibException>(() => Channel.OpenStub());
                Assert.AreEqual(5, events.Count);
            }
            finally
            {
                Library.TraceSource.Switch.Level = level;
                Library.TraceSource.Listeners.Remove(listener);
            }
        }

        [Test]
        public void ByDefaultTheFailureLinesGoToTheTraceSourceNotToStandardOutput()
        {
            string stdout, stderr;
            var env = new Dictionary<string, string> { { "XDG_RUNTIME_DIR", Path.Combine(Runtime, "nobody") } };
            int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_PROBE") + " default", env, out stdout, out stderr, 30000);
            Assert.AreEqual(0, rc, stdout + stderr);
            Assert.AreEqual("listener: Warning Could not open pipe.\n", stderr);
            // After TraceToStandardOutput(), the library's own line, and nothing else.
            Assert.AreEqual("default probe: opening twice\nCould not open pipe.\n", stdout.Replace("\r", ""));
        }

        [Test]
        public void TheExitBetweenASettersLookAndItsCallStillLeavesStandardOutput()
        {
            // The exit's hook runs, forced, between a setter's look at the
            // table and its call into the library; in a process of its own,
            // since the exit's hook ends every sink of the process.
            string stdout, stderr;
            var env = new Dictionary<string, string> { { "XDG_RUNTIME_DIR", Path.Combine(Runtime, "nobody") } };
            int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_PROBE") + " exit-race", env, out stdout, out stderr, 30000);
            Assert.AreEqual(0, rc, stdout + stderr);
            StringAssert.Contains("exit-race probe: the sink got 0 texts after the exit", stdout);
            StringAssert.Contains("Could not open pipe.", stdout);   // the library's own output again
        }

        // ---- The library's slots, filled as its own tests fill them: thread i,
        // inside holder i's call, sets holder i + 1 and stays inside until
        // released, until the library refuses. Then a thread inside a holder
        // sets a sink through the binding.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        private delegate void RawSink(IntPtr context, IntPtr text, uint length);
        private static readonly RawSink holding = Holding;
        private static readonly object holdLock = new object();
        [ThreadStatic] private static int holderIndex;   // 0: not a holder; i + 1; -1: the binding's setter
        private static int entered;
        private static bool released;
        private static readonly Dictionary<int, uint> results = new Dictionary<int, uint>();
        private static Exception bindingRefusal;
        private static Action<string> sinkAfterRefusal;

        private static void Holding(IntPtr context, IntPtr text, uint length)
        {
            int me = holderIndex;
            if (me == 0)
                return;
            if (me == -1)
            {
                try { Library.TraceSink = t => { }; }
                catch (Exception e) { bindingRefusal = e; }
                sinkAfterRefusal = Library.TraceSink;
            }
            else
            {
                uint st = Native.Lib.SetTraceSink(Marshal.GetFunctionPointerForDelegate(holding), new IntPtr(me + 1));
                lock (holdLock)
                    results[me - 1] = st;
            }
            lock (holdLock)
            {
                ++entered;
                Monitor.PulseAll(holdLock);
                DateTime until = DateTime.UtcNow.AddSeconds(30);
                while (!released && DateTime.UtcNow < until)
                    Monitor.Wait(holdLock, 100);
            }
        }

        [Test]
        public void ARefusedSinkIsThrownAndTheBindingClaimsNoSink()
        {
            Environment.SetEnvironmentVariable("XDG_RUNTIME_DIR", Path.Combine(Runtime, "nobody"));
            Library.TraceSink = null;   // the binding claims no sink
            entered = 0;
            released = false;
            results.Clear();
            bindingRefusal = null;
            Assert.AreEqual(0u, Native.Lib.SetTraceSink(Marshal.GetFunctionPointerForDelegate(holding), new IntPtr(1)));
            var threads = new List<Thread>();
            Action<int> start = index =>
            {
                var t = new Thread(() =>
                {
                    holderIndex = index;
                    try { Channel.OpenStub().Dispose(); }
                    catch (IccLibException) { }
                });
                threads.Add(t);
                t.Start();
                lock (holdLock)
                {
                    DateTime until = DateTime.UtcNow.AddSeconds(30);
                    while (entered < threads.Count && DateTime.UtcNow < until)
                        Monitor.Wait(holdLock, 100);
                }
            };
            int held = 0;
            try
            {
                for (int i = 0; i < 64; ++i)
                {
                    start(i + 1);
                    uint st;
                    lock (holdLock)
                        results.TryGetValue(i, out st);
                    if (st != 0 || !results.ContainsKey(i))
                        break;
                    ++held;
                }
                start(-1);
            }
            finally
            {
                lock (holdLock)
                {
                    released = true;
                    Monitor.PulseAll(holdLock);
                }
                foreach (Thread t in threads)
                    Assert.IsTrue(t.Join(30000), "a holder thread did not end");
            }
            Assert.AreEqual(15, held, "the library's 16 slots: the one in force and 15 replaced");
            Assert.IsInstanceOf<IccLibException>(bindingRefusal, "the refusal was not thrown");
            var e = (IccLibException)bindingRefusal;
            Assert.AreEqual(IccLibStatus.Error, e.Status);
            Assert.AreEqual("IccSetTraceSink", e.Call);
            StringAssert.Contains("the library refused the sink", e.Message);
            Assert.IsNull(sinkAfterRefusal, "the binding claims a sink that the library does not call");
            // From outside a sink the binding's setter works again.
            var got = new List<string>();
            Library.TraceSink = t => got.Add(t);
            Assert.Throws<IccLibException>(() => Channel.OpenStub());
            CollectionAssert.AreEqual(new[] { "Could not open pipe.\n" }, got);
        }

        [Test]
        public void ASinkThatReplacesTheSinkWhileTheMainThreadReplacesItToo()
        {
            // In a process of its own: a deadlock fails the test at the time
            // limit instead of hanging the run.
            string stdout, stderr;
            int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_PROBE") + " replace", null,
                         out stdout, out stderr, 30000);
            Assert.AreEqual(0, rc, stdout + stderr);
            StringAssert.Contains("the last sink got 1", stdout);
        }

        [Test]
        public void TheProcessEndsCleanlyWithASinkSetAndChannelsLeftOpen()
        {
            // A program that leaves a sink set, a channel open, and a thread
            // that traces through the sink while the process ends.
            Start("stub");
            var env = new Dictionary<string, string> { { "XDG_RUNTIME_DIR", Runtime } };
            for (int i = 0; i < 3; ++i)
            {
                string stdout, stderr;
                int rc = Run(Sim.Env("ICC_MONO"), Sim.Env("ICC_DOTNET_PROBE") + " exit", env, out stdout, out stderr, 30000);
                Assert.AreEqual(0, rc, stdout + stderr);
                StringAssert.Contains("exit probe: leaving after", stdout);
                Assert.AreEqual("", stderr);
            }
        }
    }
}
