// The trace level, the trace sent to a delegate, and the sink replaced while
// other threads trace, from outside and from inside sinks.
using System;
using System.Collections.Generic;
using System.Linq;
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
