// The binding against iccsim: every command on the stub pipe and the device,
// refusals and library failures as their exceptions, the out-of-step rule, a
// peer that dies in the middle of a call, argument checks, and channels
// opened, disposed and finalized in numbers.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;

namespace Iccheci.Tests
{
    [TestFixture]
    public class ChannelTests : SimTest
    {
        [Test]
        public void EveryCommandAnswers([Values("stub", "device")] string path)
        {
            Sim sim = Start(path);
            Channel ch = sim.Open();
            using (ch)
            {
                Assert.AreEqual(path == "device" ? ChannelKind.Device : ChannelKind.Stub, ch.Kind);
                Assert.AreEqual(path == "device" ? (Guid?)Sim.Client : null, ch.Client);

                Assert.AreEqual(new Profile(4, 0, 0, 0), ch.GetProfile());
                ch.SetProfile(2);
                Assert.AreEqual(2, ch.GetProfile().Number);

                Assert.AreEqual(new ClockEnablesMask(0xFF, 1), ch.GetClockEnablesMask());
                ch.SetClockEnables(0xF0, 0);
                Assert.AreEqual(0xF0u, ch.GetClockEnablesMask(1).Word1);
                ch.SetClockEnables(0x0F, 1, noResponse: true);
                Assert.AreEqual(new ClockEnablesMask(0x0F, 1), ch.GetClockEnablesMask(1));

                Assert.AreEqual(new RegisterLockList(new uint[] { 0x3C }), ch.GetLockList());
                ch.SetLockList(new RegisterLockList(new uint[] { 0x10, 0x14 }, 7));
                Assert.AreEqual(new RegisterLockList(new uint[] { 0x10, 0x14 }, 7), ch.GetLockList());
                ch.SetLockList(new RegisterLockList(new uint[] { 0x38 }), lockFlags: 1);  // nothing awaited
                CollectionAssert.AreEqual(new uint[] { 0x38 }, ch.GetLockList().Entries);

                ClockCapabilities caps = ch.GetClockCapabilities();
                Assert.AreEqual(new ClockCapabilities(0x00020010, 3, 100000000), caps);
                Assert.AreEqual(0x10, caps.First);
                Assert.AreEqual(2, caps.Second);

                byte[] range = ch.GetClockRange(0, 1);
                Assert.AreEqual(64, range.Length);
                CollectionAssert.AreEqual(Hex("0065cd1d00ca9a3b"), range.Take(8).ToArray());

                CollectionAssert.AreEqual(Hex("0c0000001122334455667788"), ch.GetRecord(1, 0));
                CollectionAssert.AreEqual(new byte[4], ch.GetRecord(1, 1));   // an empty record
                CollectionAssert.AreEqual(Hex("0c0000001122334455667788"), ch.GetRecord(1, 0, capacity: 12));
                Assert.AreEqual(0, ch.WriteUobRecord(Hex("08000000aabbccdd")));
                Assert.AreEqual(1, ch.WriteUobRecord(Hex("0800000001020304")));
                CollectionAssert.AreEqual(Hex("0800000001020304"), ch.GetRecord(0xFE, 1));

                byte[] regs = Words(20, 8, 0, 12, 0);
                CollectionAssert.AreEqual(Words(20, 8, 0x12345678, 12, 0xFFFF), ch.ReadRegisters(regs));
                Assert.AreEqual(new WriteOutcome(true, 1), ch.WriteRegisters(Words(12, 8, 0x04030201)));
                CollectionAssert.AreEqual(Words(20, 8, 0x04030201, 12, 0xFFFF), ch.ReadRegisters(regs));
                CollectionAssert.AreEqual(Words(20, 8, 0x12345678, 12, 0xFFFF), ch.ReadRegisters(regs, readOption: 1));
                Assert.AreEqual(new WriteOutcome(false), ch.WriteRegisters(Words(12, 4, 5), noResponse: true));
                CollectionAssert.AreEqual(Words(12, 4, 5), ch.ReadRegisters(Words(12, 4, 0)));
                CollectionAssert.AreEqual(Words(20, 8, 0, 12, 0), regs);   // the caller's block is not written

                CollectionAssert.AreEqual(Hex("49434353494d00010000000000000000"), ch.GetDebugData());
                Assert.AreEqual(0, ch.EndOfPost());
                Assert.AreEqual(1, ch.EndOfPost());   // already signalled

                // The header override: the code sent is the override's, and
                // the answer must echo it.
                Assert.AreEqual(2, ch.GetProfile(new CallOptions(header: new HeaderOverride(4))).Number);
                var refused = Assert.Throws<FirmwareRefusedException>(() =>
                    ch.GetProfile(new CallOptions(header: new HeaderOverride(4, apiVersion: 0x00020000))));
                Assert.AreEqual(2u, refused.IccStatus);   // BadApiVersion
                Assert.AreEqual("IccHeciGetProfileCmd", refused.Call);

                byte[] answer = ch.SendAndReceive(Words(0x00030000, 4, 0, 0, 0), options: new CallOptions(1000));
                Assert.AreEqual(24, answer.Length);
                Assert.AreEqual(4, answer[4]);
                ch.Send(Words(0x00030000, 3, 0, 12, 0).Concat(Words(0xFF, 0, 1)).ToArray());   // no answer
                Assert.AreEqual(0xFFu, ch.GetClockEnablesMask(1).Word1);
                Assert.IsFalse(ch.IsOutOfStep);
                StringAssert.StartsWith("Channel(" + ch.Kind + ", open", ch.ToString());
            }
            Assert.IsFalse(ch.IsOpen);
            Assert.Throws<ObjectDisposedException>(() => ch.GetProfile());
            ch.Dispose();   // twice: nothing
        }

        // Each command with the arguments of a call that the simulator carries
        // out when nothing is wrong.
        private static readonly Dictionary<string, Action<Channel>> Commands = new Dictionary<string, Action<Channel>>
        {
            { "IccHeciGetProfileCmd", ch => ch.GetProfile() },
            { "IccHeciSetProfileCmd", ch => ch.SetProfile(1) },
            { "IccHeciSetClockEnablesCmd", ch => ch.SetClockEnables(0x0F, 0) },
            { "IccHeciGetClockEnablesMask", ch => ch.GetClockEnablesMask(0) },
            { "IccHeciLockIccRegistersGetCmd", ch => ch.GetLockList() },
            { "IccHeciLockIccRegistersSetCmd", ch => ch.SetLockList(new RegisterLockList(new uint[] { 0x10 })) },
            { "IccHeciGetClockCapabilitiesCmd", ch => ch.GetClockCapabilities() },
            { "IccHeciGetClockRangeDefinitionRecordCmd", ch => ch.GetClockRange(0, 0) },
            { "IccHeciGetRecordCmd", ch => ch.GetRecord(1, 0) },
            { "IccHeciWriteUOBRecordCmd", ch => ch.WriteUobRecord(Hex("08000000aabbccdd")) },
            { "IccHeciReadRegistersCmd", ch => ch.ReadRegisters(Words(12, 8, 0)) },
            { "IccHeciWriteRegistersCmd", ch => ch.WriteRegisters(Words(12, 8, 1)) },
            { "IccHeciGetDebugData", ch => ch.GetDebugData() },
        };

        [Test]
        public void ARefusalThrowsFirmwareRefusedOnEveryCommand([Values("stub", "device")] string path)
        {
            Sim sim = Start(path, "--fault", "any:status=0x33");
            using (Channel ch = sim.Open())
            {
                foreach (var c in Commands)
                {
                    var e = Assert.Throws<FirmwareRefusedException>(() => c.Value(ch), c.Key);
                    Assert.AreEqual(0x33u, e.IccStatus, c.Key);
                    Assert.AreEqual(c.Key, e.Call);
                    StringAssert.Contains("IccStatus 51 (0x33)", e.Message);
                }
                // The no-response forms await nothing, so nothing is refused.
                ch.SetClockEnables(1, 0, noResponse: true);
                ch.SetLockList(new RegisterLockList(new uint[0]), lockFlags: 1);
                Assert.IsFalse(ch.WriteRegisters(Words(12, 8, 1), noResponse: true).ResponseExamined);
                // End of POST carries no IccStatus: its result byte is returned.
                Assert.AreEqual(0x33, ch.EndOfPost());
                Assert.IsFalse(ch.IsOutOfStep);
            }
        }

        private static IEnumerable<TestCaseData> LibraryFailures()
        {
            var cases = new[]
            {
                Tuple.Create("a short answer", "get-debug-data:short=4",
                    (Action<Channel>)(ch => ch.GetDebugData()), IccLibStatus.InvalidResponseSize),
                Tuple.Create("a long answer", "get-profile:long",
                    (Action<Channel>)(ch => ch.GetProfile()), IccLibStatus.InvalidResponseSize),
                Tuple.Create("an answer to another command", "get-clock-capabilities:echo",
                    (Action<Channel>)(ch => ch.GetClockCapabilities()), IccLibStatus.ResponseMismatch),
                Tuple.Create("a record over the capacity", (string)null,
                    (Action<Channel>)(ch => ch.GetRecord(1, 0, capacity: 11)), IccLibStatus.BufferTooSmall),
                Tuple.Create("a register block over the capacity", (string)null,
                    (Action<Channel>)(ch => ch.ReadRegisters(Words(20, 8, 0, 12, 0), capacity: 19)),
                    IccLibStatus.BufferTooSmall),
                Tuple.Create("a lock list over the request", (string)null,
                    (Action<Channel>)(ch => ch.SetLockList(new RegisterLockList(
                        Enumerable.Range(0, 506).Select(i => (uint)i)))), IccLibStatus.BufferTooSmall),
            };
            foreach (string path in new[] { "stub", "device" })
                foreach (var c in cases)
                    yield return new TestCaseData(path, c.Item2, c.Item3, c.Item4)
                        .SetName("ALibraryFailureThrowsIccLibException(" + path + ", " + c.Item1 + ")");
        }

        [TestCaseSource("LibraryFailures")]
        public void ALibraryFailureThrowsIccLibException(string path, string fault, Action<Channel> call,
                                                         IccLibStatus status)
        {
            Sim sim = fault != null ? Start(path, "--fault", fault) : Start(path);
            using (Channel ch = sim.Open())
            {
                var e = Assert.Throws<IccLibException>(() => call(ch));
                Assert.AreEqual(status, e.Status);
                Assert.AreEqual(Library.StatusName(status), e.StatusName);
                StringAssert.Contains(e.StatusName, e.Message);
                StringAssert.StartsWith("IccHeci", e.Call);
                // Neither kind of failure puts a channel out of step.
                Assert.IsFalse(ch.IsOutOfStep);
                Assert.AreEqual(0xFFu, ch.GetClockEnablesMask().Word1);
            }
        }

        [Test]
        public void OpeningWhatIsNotThereIsALibraryFailure()
        {
            var e = Assert.Throws<IccLibException>(() => Channel.OpenStub());
            Assert.AreEqual(IccLibStatus.PipeOpenError, e.Status);
            Assert.AreEqual("HeciChannelOpenStub", e.Call);
            Assert.AreEqual("IccLibPipeOpenError", e.StatusName);
            // The message names the socket and what to do, as the other bindings' do.
            Assert.AreEqual(Path.Combine(Runtime, "heci"), Channel.StubPipePath);
            Assert.AreEqual("HeciChannelOpenStub: IccLibPipeOpenError (0x20000001): could not open the stub " +
                            "pipe " + Runtime + "/heci; is iccsim running, with the same XDG_RUNTIME_DIR?",
                            e.Message);
            e = Assert.Throws<IccLibException>(() => Channel.OpenDevice(Sim.Client));
            Assert.AreEqual(IccLibStatus.Error, e.Status);
            Assert.AreEqual("HeciChannelOpen: IccLibError (0x20000000): could not open a HECI device of " +
                            "interface {E2D1FF34-3458-49A9-88DA-8E6915CE9BE5} (the sockets in " + Runtime +
                            "/heci-devices/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}/) or connect it to the " +
                            "firmware client {135FEC96-EDF9-4043-B130-1CE9B171EB1B}; is iccsim --device " +
                            "running, with the same XDG_RUNTIME_DIR, and serving that client?", e.Message);
            StringAssert.StartsWith("could not open a HECI device", e.Detail);
            Start("device");
            e = Assert.Throws<IccLibException>(() => Channel.OpenDevice(new Guid("00000000-0000-0000-0000-000000000001")));
            Assert.AreEqual(IccLibStatus.Error, e.Status);
            Assert.AreEqual("HeciChannelOpen", e.Call);
            // The refused connect's handle was closed, so the device serves the next client.
            Within(10000, "open after a refused connect", () =>
            {
                using (Channel ch = Channel.OpenDevice(Sim.Client))
                    Assert.AreEqual(4, ch.GetProfile().ProfileByte);
            });
        }

        [Test]
        public void AReceiveErrorPutsADeviceChannelOutOfStepUntilReopened()
        {
            Sim sim = Start("device", "--fault", "get-profile:delay=600:1");
            using (Channel ch = sim.Open())
            {
                var e = Assert.Throws<IccLibException>(() => ch.GetProfile(new CallOptions(200)));
                Assert.AreEqual(IccLibStatus.ReceiveError, e.Status);
                Assert.IsTrue(ch.IsOutOfStep);
                var calls = new Action[]
                {
                    () => ch.GetClockEnablesMask(), () => ch.GetDebugData(),
                    () => ch.Send(Words(0x00030000, 4, 0, 0, 0)),
                };
                foreach (Action call in calls)
                {
                    var o = Assert.Throws<OutOfStepException>(() => call());
                    Assert.AreEqual(IccLibStatus.ReceiveError, o.Status);
                    StringAssert.Contains("reopen", o.Message);
                }
                Thread.Sleep(600);   // the late answer arrives on the old handle
                ch.Reopen();
                Assert.IsFalse(ch.IsOutOfStep);
                Assert.IsTrue(ch.IsOpen);
                Assert.AreEqual(new ClockEnablesMask(0xFF, 1), ch.GetClockEnablesMask());
            }
        }

        [Test]
        public void TheStubPipeNeverGoesOutOfStep()
        {
            Sim sim = Start("stub", "--fault", "get-profile:hangup:1");
            using (Channel ch = sim.Open())
            {
                var e = Assert.Throws<IccLibException>(() => ch.GetProfile());
                Assert.AreEqual(IccLibStatus.ReceiveError, e.Status);
                Assert.IsFalse(ch.IsOutOfStep);
                ch.Reopen();
                Assert.AreEqual(4, ch.GetProfile().ProfileByte);
            }
        }

        [Test]
        public void ASimulatorKilledMidCallIsAReceiveError([Values("stub", "device")] string path)
        {
            Sim sim = Start(path, "--fault", "get-profile:delay=5000");
            using (Channel ch = sim.Open())
            {
                var killer = new Thread(() => { Thread.Sleep(300); sim.Kill(); });
                killer.Start();
                IccLibException e = null;
                Within(10000, "a call whose peer dies", () =>
                    e = Assert.Throws<IccLibException>(() => ch.GetProfile(new CallOptions(8000))));
                killer.Join();
                Assert.AreEqual(IccLibStatus.ReceiveError, e.Status);
                Assert.AreEqual(path == "device", ch.IsOutOfStep);
                // Whatever the peer left behind, the channel still fails cleanly.
                Assert.Throws(path == "device" ? typeof(OutOfStepException) : typeof(IccLibException),
                              () => ch.GetDebugData());
            }
            var again = Assert.Throws<IccLibException>(() => sim.Open());
            Assert.AreEqual(path == "device" ? IccLibStatus.Error : IccLibStatus.PipeOpenError, again.Status);
        }

        [Test]
        public void BadArgumentsAreRefusedBeforeAnythingIsSent()
        {
            Sim sim = Start("stub");
            var texts = new List<string>();
            using (Channel ch = sim.Open())
            {
                Library.TraceSink = t => { lock (texts) texts.Add(t); };
                Library.SetVerboseLevel(1);   // every request sent is dumped
                var cases = new Dictionary<string, TestDelegate>
                {
                    { "null block", () => ch.ReadRegisters(null) },
                    { "3-byte block", () => ch.WriteRegisters(new byte[3]) },
                    { "block longer than given", () => ch.WriteUobRecord(Words(12, 8)) },
                    { "negative capacity", () => ch.GetRecord(1, 0, capacity: -1) },
                    { "header on a command without one",
                      () => ch.GetDebugData(new CallOptions(header: new HeaderOverride(13))) },
                    { "header on end of POST", () => ch.EndOfPost(new CallOptions(header: new HeaderOverride(1))) },
                    { "null lock list", () => ch.SetLockList(null) },
                    { "null request", () => ch.SendAndReceive(null) },
                    // The request carries bits 0-3: 17 would select profile 1.
                    { "profile 16", () => ch.SetProfile(16) },
                    { "profile 17", () => ch.SetProfile(17) },
                    { "profile 255", () => ch.SetProfile(255) },
                };
                foreach (var c in cases)
                    Assert.Throws(Is.InstanceOf<ArgumentException>(), c.Value, c.Key);
                Assert.Throws<ArgumentOutOfRangeException>(() => ch.SetProfile(16));
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.SetVerboseLevel(3));
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.SetVerboseLevel(-1));
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.SetVerboseLevel(256));
                Assert.Throws<ArgumentNullException>(() => new RegisterLockList(null));
                lock (texts)
                    CollectionAssert.IsEmpty(texts, "nothing was sent");
                ch.GetProfile();   // the level is still 1 and the channel works
                lock (texts)
                    Assert.AreEqual(2, texts.Count);
                // At the bound the request goes out (the simulator has 4 profiles).
                Assert.AreEqual(4u, Assert.Throws<FirmwareRefusedException>(() => ch.SetProfile(15)).IccStatus);
                lock (texts)
                    Assert.AreEqual(4, texts.Count);
            }
        }

#pragma warning disable 618   // the former names, on purpose
        [Test]
        public void TheFormerNamesStillWork()
        {
            Sim sim = Start("stub");
            using (Channel ch = sim.Open())
            {
                Assert.AreEqual(ch.GetLockList(), ch.GetRegisterLocks());
                ch.SetRegisterLocks(new RegisterLockList(new uint[] { 0x14 }));
                CollectionAssert.AreEqual(new uint[] { 0x14 }, ch.GetLockList().Entries);
                CollectionAssert.AreEqual(ch.GetClockRange(0, 1), ch.GetClockRangeDefinitionRecord(0, 1));
            }
            foreach (string name in new[] { "GetRegisterLocks", "SetRegisterLocks", "GetClockRangeDefinitionRecord" })
                Assert.IsTrue(typeof(Channel).GetMethod(name).IsDefined(typeof(ObsoleteAttribute), false), name);
        }
#pragma warning restore 618

        [Test]
        public void ADisposedStubChannelFreesThePipeAtOnce()
        {
            // The simulator serves one stub client at a time, and the stub path
            // has no time limit: the next channel is served only once the one
            // before is closed. Dispose closes it there and then.
            Sim sim = Start("stub");
            Within(10000, "a stub channel after a disposed one", () =>
            {
                for (int i = 0; i < 3; ++i)
                {
                    Channel ch = sim.Open();
                    Assert.AreEqual(4, ch.GetProfile().ProfileByte);
                    ch.Dispose();
                }
                using (Channel ch = sim.Open())
                    Assert.AreEqual(4, ch.GetProfile().ProfileByte);
            });
        }

        [Test]
        public void ACommandOnTheSameChannelFromInsideItsExchangeIsRefused()
        {
            Sim sim = Start("stub");
            using (Channel ch = sim.Open())
            {
                var inner = new List<Exception>();
                Library.TraceSink = t =>
                {
                    try { ch.GetDebugData(); }
                    catch (Exception e) { inner.Add(e); }
                    try { ch.Reopen(); }
                    catch (Exception e) { inner.Add(e); }
                };
                Library.SetVerboseLevel(1);
                Within(10000, "a sink that calls its own channel", () =>
                    Assert.AreEqual(4, ch.GetProfile().ProfileByte));
                Library.SetVerboseLevel(0);
                Assert.AreEqual(4, inner.Count);   // two texts, two refusals each
                Assert.IsTrue(inner.All(e => e is InvalidOperationException), string.Join("; ", inner));
                Assert.AreEqual(0xFFu, ch.GetClockEnablesMask().Word1);
            }
        }

        [Test]
        public void ADisposeFromAnotherThreadWaitsForTheCallUnderWay()
        {
            Sim sim = Start("stub", "--fault", "get-profile:delay=400:1");
            Channel ch = sim.Open();
            Profile p = null;
            var sending = new ManualResetEventSlim();
            Library.TraceSink = t => sending.Set();   // the request's dump: the call is under way
            Library.SetVerboseLevel(1);
            var caller = new Thread(() => p = ch.GetProfile());
            caller.Start();
            Assert.IsTrue(sending.Wait(10000));
            ch.Dispose();   // the handle is closed once the call has returned
            Assert.IsTrue(caller.Join(10000));
            Assert.AreEqual(4, p.ProfileByte);
            Assert.Throws<ObjectDisposedException>(() => ch.GetProfile());
            // The simulator serves one client at a time: a new one is served,
            // so the old handle was closed.
            Within(10000, "a new channel", () => { using (Channel c = sim.Open()) c.GetProfile(); });
        }

        [Test]
        public void ManyChannelsOpenedDisposedAndFinalized([Values("stub", "device")] string path)
        {
            Sim sim = Start(path);
            Within(60000, "many channels", () =>
            {
                for (int i = 0; i < 100; ++i)
                    using (Channel ch = sim.Open())
                        Assert.AreEqual(4, ch.GetProfile().ProfileByte);
                // Channels left to the garbage collector are closed by their
                // finalizers: the simulator, one client at a time, serves each
                // next one only once the one before is closed. Each is opened
                // on a thread of its own that has ended before the collection,
                // so that no stack still refers to it.
                for (int i = 0; i < 20; ++i)
                {
                    var t = new Thread(() => sim.Open().GetProfile());
                    t.Start();
                    t.Join();
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                }
                using (Channel ch = sim.Open())
                    Assert.AreEqual(4, ch.GetProfile().ProfileByte);
            });
        }

        [Test]
        public void CallsFromSeveralThreadsOnOneChannelTakeTurns()
        {
            Sim sim = Start("device");
            using (Channel ch = sim.Open())
            {
                Within(60000, "four threads on one channel", () =>
                {
                    var errors = new List<Exception>();
                    var threads = Enumerable.Range(0, 4).Select(k => new Thread(() =>
                    {
                        try
                        {
                            for (int i = 0; i < 50; ++i)
                            {
                                Assert.AreEqual(4, ch.GetProfile().ProfileByte);
                                Assert.AreEqual(0xFFu, ch.GetClockEnablesMask().Word1);
                            }
                        }
                        catch (Exception e) { lock (errors) errors.Add(e); }
                    })).ToList();
                    threads.ForEach(t => t.Start());
                    threads.ForEach(t => t.Join());
                    CollectionAssert.IsEmpty(errors);
                });
            }
        }
    }
}
