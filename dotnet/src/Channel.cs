// Channels to the firmware, and one method per command.
using System;
using System.Collections.Generic;
using System.Runtime.ConstrainedExecution;
using System.Runtime.InteropServices;
using System.Threading;

namespace Iccheci
{
    /// <summary>
    /// The library's handle of one channel. Its release closes the channel with
    /// <c>HeciChannelClose</c>, once, when the last call that uses it has ended.
    /// </summary>
    internal sealed class ChannelHandle : SafeHandle
    {
        private readonly Native.HeciChannelClose close;

        internal ChannelHandle(IntPtr handle, Native.HeciChannelClose close)
            : base(new IntPtr(-1), true)
        {
            this.close = close;
            SetHandle(handle);
        }

        public override bool IsInvalid
        {
            get { return handle == new IntPtr(-1); }
        }

        /// <summary>The status of the close, once it has run.</summary>
        internal uint CloseStatus;

        [ReliabilityContract(Consistency.WillNotCorruptState, Cer.MayFail)]
        protected override bool ReleaseHandle()
        {
            // The delegate and the library it calls live for the process's
            // life, so this is safe from a finalizer at exit too.
            CloseStatus = close(handle);
            return true;
        }
    }

    /// <summary>
    /// One channel to the firmware: the stub pipe (<see cref="OpenStub"/>) or a
    /// connected HECI device (<see cref="OpenDevice"/>). It knows its kind and
    /// gives every command the matching <c>useStub</c> itself.
    /// </summary>
    /// <remarks>
    /// <para>Failures: a library status other than success throws
    /// <see cref="IccLibException"/>; a firmware refusal throws
    /// <see cref="FirmwareRefusedException"/>. The no-response forms of the write
    /// commands await nothing, so they are never refusals. Bad arguments throw
    /// <see cref="ArgumentException"/> before anything is sent.</para>
    /// <para>Out of step: after <see cref="IccLibStatus.SendError"/> or
    /// <see cref="IccLibStatus.ReceiveError"/> on a device channel an answer may
    /// still be on its way and would be read as the next call's. The channel then
    /// marks itself out of step and every command throws
    /// <see cref="OutOfStepException"/> until <see cref="Reopen"/>.</para>
    /// <para>Threads: one exchange at a time per channel; calls from several
    /// threads on one channel wait for each other. A command on a channel from
    /// inside its own exchange (from a trace sink) throws
    /// <see cref="InvalidOperationException"/>. <see cref="Dispose"/> may come from
    /// any thread: a call under way ends first, then the channel is closed. A
    /// channel that is never disposed is closed by its finalizer.</para>
    /// <para>Dispose every channel, or open it in a <c>using</c> block. The stub
    /// path has no time limit, and a stub peer such as iccsim may serve one
    /// client at a time. A stub channel that is never disposed keeps the pipe
    /// until the garbage collector finalizes it, and every later stub channel
    /// waits for it (in a program with one thread nothing makes the finalizer
    /// run); and a thread blocked in a stub call keeps the process from ending
    /// under Mono (the read is retried after a signal). A disposed channel frees
    /// the pipe at once.</para>
    /// </remarks>
    public sealed class Channel : IDisposable
    {
        /// <summary><c>ApiVersion</c> of every ICC request that the library builds.</summary>
        public const uint ApiVersion = 0x00030000;
        /// <summary>The size of the library's request and response buffers.</summary>
        public const int MessageBufferSize = 2048;
        /// <summary>The size of the clock range definition record.</summary>
        public const int RangeDefinitionRecordSize = 64;
        /// <summary>The size of the debug data.</summary>
        public const int DebugDataSize = 16;
        /// <summary>The size of the buffer that receives the register lock list.</summary>
        public const int RegisterLockListMaxSize = 228;
        /// <summary>The time limit in milliseconds of each of the device path's two
        /// waits when a call gives no <see cref="CallOptions"/>.</summary>
        public const uint DefaultTimeoutMs = 5000;

        private readonly Native.Bound lib;
        private readonly object sync = new object();
        private readonly ChannelKind kind;
        private readonly Guid? client;
        private ChannelHandle handle;               // null once closed; read with Volatile.Read
        private volatile IccLibStatus outOfStep;    // Success: in step; written under `sync`

        private Channel(Native.Bound lib, ChannelKind kind, Guid? client, ChannelHandle handle)
        {
            this.lib = lib;
            this.kind = kind;
            this.client = client;
            this.handle = handle;
        }

        // ---- Opening and closing ---------------------------------------------

        /// <summary>Where <see cref="OpenStub"/> looks for the stub pipe:
        /// <c>&#92;&#92;.&#92;pipe&#92;heci</c> on Windows; elsewhere the socket
        /// <c>$XDG_RUNTIME_DIR/heci</c>, or <c>/tmp/heci</c> when
        /// <c>XDG_RUNTIME_DIR</c> is unset or empty.</summary>
        public static string StubPipePath
        {
            get
            {
                if (NativeExports.IsWindows)
                    return "\\\\.\\pipe\\heci";
                return System.IO.Path.Combine(RuntimeDir, "heci");
            }
        }

        /// <summary>The library's own class of HECI device interfaces, the one
        /// <see cref="OpenDevice"/> opens.</summary>
        public const string DeviceInterfaceGuid = "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";

        private static string RuntimeDir
        {
            get
            {
                string dir = Environment.GetEnvironmentVariable("XDG_RUNTIME_DIR");
                return string.IsNullOrEmpty(dir) ? "/tmp" : dir;
            }
        }

        // What a failed open tried, and what is likely wrong.
        private static string StubOpenDetail(IccLibStatus st)
        {
            string pipe = StubPipePath;
            if (st == IccLibStatus.PipeWaitError)
                return "every instance of the stub pipe " + pipe + " stayed busy for 1000 ms";
            if (st == IccLibStatus.Error)
                return "the stub pipe " + pipe + " opened, but its read mode could not be set";
            if (NativeExports.IsWindows)
                return "could not open the stub pipe " + pipe + "; is a stub peer serving " + pipe + "?";
            return "could not open the stub pipe " + pipe + "; is iccsim running, with the same XDG_RUNTIME_DIR?";
        }

        private static string DeviceOpenDetail(Guid client)
        {
            string guid = client.ToString("B").ToUpperInvariant();
            if (NativeExports.IsWindows)
                return "could not open a HECI device of interface " + DeviceInterfaceGuid +
                       " or connect it to the firmware client " + guid + "; is the HECI device present, " +
                       "with its driver, and does its firmware serve that client?";
            return "could not open a HECI device of interface " + DeviceInterfaceGuid + " (the sockets in " +
                   System.IO.Path.Combine(RuntimeDir, "heci-devices", DeviceInterfaceGuid) + "/) or connect " +
                   "it to the firmware client " + guid + "; is iccsim --device running, with the same " +
                   "XDG_RUNTIME_DIR, and serving that client?";
        }

        /// <summary>Opens the stub pipe (<c>HeciChannelOpenStub</c>) at
        /// <see cref="StubPipePath"/>.</summary>
        /// <returns>The open channel.</returns>
        /// <exception cref="IccLibException">The pipe cannot be opened
        /// (<see cref="IccLibStatus.PipeOpenError"/> when no peer serves it); its
        /// message names the pipe and the likely cause, for example
        /// <c>HeciChannelOpenStub: IccLibPipeOpenError (0x20000001): could not open the
        /// stub pipe /run/user/1000/heci; is iccsim running, with the same
        /// XDG_RUNTIME_DIR?</c></exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static Channel OpenStub()
        {
            Native.Bound lib = Native.Lib;
            return new Channel(lib, ChannelKind.Stub, null, OpenStubHandle(lib));
        }

        /// <summary>Opens the HECI device and connects it to the firmware client
        /// <paramref name="client"/> (<c>HeciChannelOpen</c>).</summary>
        /// <param name="client">The firmware client's GUID.</param>
        /// <returns>The open channel.</returns>
        /// <exception cref="IccLibException">The device cannot be found or opened, or
        /// the driver refuses the connect; the message names the device interface
        /// class (<see cref="DeviceInterfaceGuid"/>; elsewhere than on Windows, the
        /// directory of its sockets), the client and the likely cause.</exception>
        /// <exception cref="LibraryLoadException">The library cannot be loaded.</exception>
        public static Channel OpenDevice(Guid client)
        {
            Native.Bound lib = Native.Lib;
            return new Channel(lib, ChannelKind.Device, client, OpenDeviceHandle(lib, client));
        }

        private static ChannelHandle OpenStubHandle(Native.Bound lib)
        {
            IntPtr h = new IntPtr(-1);
            ChannelHandle owned = null;
            uint st;
            st = lib.OpenStub(ref h);
            if (h != new IntPtr(-1) && h != IntPtr.Zero)
                owned = new ChannelHandle(h, lib.Close);
            if (st != 0)
            {
                // A pipe whose read mode could not be set stays open: close it.
                if (owned != null)
                    owned.Dispose();
                throw IccLibException.WithDetail((IccLibStatus)st, "HeciChannelOpenStub", lib.NameOf(st),
                                                 StubOpenDetail((IccLibStatus)st));
            }
            if (owned == null)
                throw new IccLibException(IccLibStatus.Error, "HeciChannelOpenStub", "no handle");
            return owned;
        }

        private static ChannelHandle OpenDeviceHandle(Native.Bound lib, Guid client)
        {
            IntPtr h = new IntPtr(-1);
            ChannelHandle owned = null;
            uint st = lib.Open(ref h, ref client);
            if (h != new IntPtr(-1) && h != IntPtr.Zero)
                owned = new ChannelHandle(h, lib.Close);
            if (st != 0)
            {
                // A refused connect leaves the opened device handle behind:
                // close it, or the device stays taken.
                if (owned != null)
                    owned.Dispose();
                throw IccLibException.WithDetail((IccLibStatus)st, "HeciChannelOpen", lib.NameOf(st),
                                                 DeviceOpenDetail(client));
            }
            if (owned == null)
                throw new IccLibException(IccLibStatus.Error, "HeciChannelOpen", "no handle");
            return owned;
        }

        /// <summary><see cref="ChannelKind.Stub"/> or <see cref="ChannelKind.Device"/>.</summary>
        public ChannelKind Kind { get { return kind; } }

        /// <summary>The firmware client of a device channel; null for the stub pipe.</summary>
        public Guid? Client { get { return client; } }

        /// <summary>false once disposed (or after a <see cref="Reopen"/> whose open failed).</summary>
        public bool IsOpen
        {
            get { return Volatile.Read(ref handle) != null; }
        }

        /// <summary>true after a send or receive failure on a device channel, until
        /// <see cref="Reopen"/>.</summary>
        public bool IsOutOfStep
        {
            get { return outOfStep != IccLibStatus.Success; }
        }

        /// <summary>Closes the channel. Closing twice does nothing. From another
        /// thread while a call is under way, the close comes when that call ends.</summary>
        public void Dispose()
        {
            ChannelHandle h = Interlocked.Exchange(ref handle, null);
            if (h != null)
                h.Dispose();
        }

        /// <summary>
        /// Closes the channel and opens a new one of the same kind (for a device,
        /// to the same client), clearing the out-of-step mark.
        /// </summary>
        /// <exception cref="IccLibException">The new open failed; the channel is closed then.</exception>
        /// <exception cref="InvalidOperationException">Called from inside an exchange on
        /// this channel (from a trace sink).</exception>
        public void Reopen()
        {
            if (Monitor.IsEntered(sync))
                throw new InvalidOperationException("Reopen: called from inside an exchange on this channel");
            lock (sync)
            {
                Dispose();
                ChannelHandle fresh = kind == ChannelKind.Stub ? OpenStubHandle(lib)
                                                               : OpenDeviceHandle(lib, client.Value);
                Volatile.Write(ref handle, fresh);
                outOfStep = IccLibStatus.Success;
            }
        }

        /// <summary>The kind, and whether the channel is open or out of step.</summary>
        /// <returns>For example <c>Channel(Stub, open)</c>.</returns>
        public override string ToString()
        {
            string state = IsOpen ? "open" : "closed";
            if (IsOutOfStep)
                state += ", out of step";
            return "Channel(" + kind + ", " + state + ")";
        }

        // ---- The frame of every call -----------------------------------------

        /// <summary>Runs one native call on the channel: checks it is open and in
        /// step, holds the handle for the call, and turns a failure into its
        /// exception.</summary>
        private void Exchange(string call, Func<IntPtr, uint> native)
        {
            if (Monitor.IsEntered(sync))
                throw new InvalidOperationException(call + ": called from inside an exchange on this channel");
            lock (sync)
            {
                ChannelHandle h = Volatile.Read(ref handle);
                if (h == null)
                    throw new ObjectDisposedException("Channel", call + ": the channel is closed");
                if (outOfStep != IccLibStatus.Success)
                    throw new OutOfStepException(outOfStep, call, lib.NameOf((uint)outOfStep));
                bool added = false;
                uint st;
                try
                {
                    h.DangerousAddRef(ref added);
                    st = native(h.DangerousGetHandle());
                }
                catch (ObjectDisposedException)
                {
                    throw new ObjectDisposedException("Channel", call + ": the channel is closed");
                }
                finally
                {
                    if (added)
                        h.DangerousRelease();
                }
                if (st == 0)
                    return;
                var status = (IccLibStatus)st;
                if (kind == ChannelKind.Device &&
                    (status == IccLibStatus.SendError || status == IccLibStatus.ReceiveError))
                    outOfStep = status;
                throw new IccLibException(status, call, lib.NameOf(st));
            }
        }

        private byte StubFlag { get { return kind == ChannelKind.Stub ? (byte)1 : (byte)0; } }

        private static CallOptions Opts(CallOptions o) { return o ?? CallOptions.Default; }

        private static void NoHeader(CallOptions o, string call)
        {
            if (o != null && o.Header != null)
                throw new ArgumentException(call + " takes no header override", "options");
        }

        private static void RefusedIf(uint icc, string call)
        {
            if (icc != 0)
                throw new FirmwareRefusedException(icc, call);
        }

        /// <summary>BlockLength: bits 0-10 of a block's leading little-endian word,
        /// the whole block's length in bytes (0 for fewer than 4 bytes).</summary>
        /// <param name="block">A block, or its first bytes.</param>
        /// <returns>The length that the leading word gives.</returns>
        public static int BlockLength(byte[] block)
        {
            if (block == null || block.Length < 4)
                return 0;
            return (block[0] | block[1] << 8) & 0x7FF;
        }

        private static byte[] CheckBlock(byte[] block, string what)
        {
            if (block == null)
                throw new ArgumentNullException(what);
            if (block.Length < 4)
                throw new ArgumentException(what + ": a block needs its 4-byte leading word", what);
            if (BlockLength(block) > block.Length)
                throw new ArgumentException(string.Format(
                    "{0}: the leading word gives {1} bytes, but only {2} are given",
                    what, BlockLength(block), block.Length), what);
            return (byte[])block.Clone();
        }

        private static byte[] Take(byte[] buffer, int count)
        {
            count = Math.Max(0, Math.Min(count, buffer.Length));
            var r = new byte[count];
            Array.Copy(buffer, r, count);
            return r;
        }

        private static uint ReadU32(byte[] b, int at)
        {
            return (uint)(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
        }

        private static void WriteU32(byte[] b, int at, uint v)
        {
            b[at] = (byte)v;
            b[at + 1] = (byte)(v >> 8);
            b[at + 2] = (byte)(v >> 16);
            b[at + 3] = (byte)(v >> 24);
        }

        // ---- Raw exchange ----------------------------------------------------

        /// <summary>One raw exchange (<c>HeciSendAndReceive</c>): sends
        /// <paramref name="request"/> as it is and returns the response.</summary>
        /// <param name="request">The message to send.</param>
        /// <param name="capacity">The most bytes of response accepted; a longer one is
        /// <see cref="IccLibStatus.InvalidResponseSize"/>.</param>
        /// <param name="options">The time limit; no header override.</param>
        /// <returns>The response.</returns>
        /// <exception cref="IccLibException">The exchange failed.</exception>
        public byte[] SendAndReceive(byte[] request, int capacity = MessageBufferSize, CallOptions options = null)
        {
            const string call = "HeciSendAndReceive";
            if (request == null)
                throw new ArgumentNullException("request");
            if (capacity < 0)
                throw new ArgumentOutOfRangeException("capacity", capacity, "the capacity is 0 or more");
            NoHeader(options, call);
            uint timeout = Opts(options).TimeoutMs;
            byte[] req = request.Length > 0 ? (byte[])request.Clone() : new byte[1];
            var resp = new byte[Math.Max(capacity, 1)];
            uint reqSize = (uint)request.Length, respSize = (uint)capacity;
            Exchange(call, h => lib.SendAndReceive(StubFlag, h, timeout, req, ref reqSize, resp, ref respSize));
            return Take(resp, (int)Math.Min(respSize, (uint)capacity));
        }

        /// <summary>Sends <paramref name="request"/> and reads no response
        /// (<c>HeciSendAndReceive</c> without a response buffer).</summary>
        /// <param name="request">The message to send.</param>
        /// <param name="options">The time limit; no header override.</param>
        /// <exception cref="IccLibException">The write failed.</exception>
        public void Send(byte[] request, CallOptions options = null)
        {
            const string call = "HeciSendAndReceive";
            if (request == null)
                throw new ArgumentNullException("request");
            NoHeader(options, call);
            uint timeout = Opts(options).TimeoutMs;
            byte[] req = request.Length > 0 ? (byte[])request.Clone() : new byte[1];
            uint reqSize = (uint)request.Length, respSize = 0;
            Exchange(call, h => lib.SendAndReceive(StubFlag, h, timeout, req, ref reqSize, null, ref respSize));
        }

        // ---- Commands --------------------------------------------------------

        private struct Common
        {
            internal byte Override;
            internal uint Api, Command, Length, Timeout;
        }

        private static Common Header(CallOptions options)
        {
            CallOptions o = Opts(options);
            var c = new Common { Timeout = o.TimeoutMs, Api = ApiVersion };
            if (o.Header != null)
            {
                c.Override = 1;
                c.Api = o.Header.ApiVersion;
                c.Command = o.Header.Command;
                c.Length = o.Header.BufferLength;
            }
            return c;
        }

        /// <summary>Reads the profile fields (<c>IccHeciGetProfileCmd</c>).</summary>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The four fields.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public Profile GetProfile(CallOptions options = null)
        {
            const string call = "IccHeciGetProfileCmd";
            Common c = Header(options);
            byte pb = 0, p = 0, f = 0, n = 0;
            uint icc = 0;
            Exchange(call, h => lib.GetProfile(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                               ref pb, ref p, ref f, ref n, ref icc));
            RefusedIf(icc, call);
            return new Profile(pb, p, f, n);
        }

        /// <summary>Selects a profile (<c>IccHeciSetProfileCmd</c>).</summary>
        /// <param name="profile">The profile, 0 to 15. The request carries bits 0-3
        /// only, so anything over 15 is refused before anything is sent (the C export
        /// would send its low 4 bits).</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="profile"/> is over 15.</exception>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public void SetProfile(byte profile, CallOptions options = null)
        {
            const string call = "IccHeciSetProfileCmd";
            if (profile > 15)
                throw new ArgumentOutOfRangeException("profile", profile,
                    call + ": the profile is 0 to 15 (the request carries bits 0-3)");
            Common c = Header(options);
            uint icc = 0;
            Exchange(call, h => lib.SetProfile(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                               profile, ref icc));
            RefusedIf(icc, call);
        }

        /// <summary>Sets the clock enables of clocks 0-31 and 32-63
        /// (<c>IccHeciSetClockEnablesCmd</c>).</summary>
        /// <param name="word1">Clocks 0-31.</param>
        /// <param name="word2">Clocks 32-63.</param>
        /// <param name="noResponse">true: send the request and await nothing.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public void SetClockEnables(uint word1, uint word2, bool noResponse = false, CallOptions options = null)
        {
            const string call = "IccHeciSetClockEnablesCmd";
            Common c = Header(options);
            uint icc = 0;
            Exchange(call, h => lib.SetClockEnables(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command,
                                                    c.Length, word1, word2, noResponse ? 1u : 0u, ref icc));
            if (!noResponse)
                RefusedIf(icc, call);
        }

        /// <summary>Reads the two words that <paramref name="queryByte"/> asks for
        /// (<c>IccHeciGetClockEnablesMask</c>).</summary>
        /// <param name="queryByte">The query (the simulator: 0 the mask, 1 the enables).</param>
        /// <param name="options">Time limit, or null; no header override.</param>
        /// <returns>The two words.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public ClockEnablesMask GetClockEnablesMask(byte queryByte = 0, CallOptions options = null)
        {
            const string call = "IccHeciGetClockEnablesMask";
            NoHeader(options, call);
            uint timeout = Opts(options).TimeoutMs;
            uint w1 = 0, w2 = 0, icc = 0;
            Exchange(call, h => lib.GetClockEnablesMask(StubFlag, h, timeout, queryByte, ref w1, ref w2, ref icc));
            RefusedIf(icc, call);
            return new ClockEnablesMask(w1, w2);
        }

        /// <summary>Reads the register lock list (<c>IccHeciLockIccRegistersGetCmd</c>;
        /// icctool's <c>get-lock-list</c>).</summary>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The list.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public RegisterLockList GetLockList(CallOptions options = null)
        {
            const string call = "IccHeciLockIccRegistersGetCmd";
            Common c = Header(options);
            var buf = new byte[RegisterLockListMaxSize];
            uint icc = 0;
            Exchange(call, h => lib.LockGet(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                            buf, ref icc));
            RefusedIf(icc, call);
            uint head = ReadU32(buf, 0);
            // The library delivers at most what the 228-byte buffer holds.
            int count = (int)Math.Min(head & 0xFFFF, (RegisterLockListMaxSize - 4) / 4);
            var entries = new uint[count];
            for (int i = 0; i < count; ++i)
                entries[i] = ReadU32(buf, 4 + 4 * i);
            return new RegisterLockList(entries, (ushort)(head >> 16));
        }

        /// <summary>Sends a register lock list (<c>IccHeciLockIccRegistersSetCmd</c>;
        /// icctool's <c>set-lock-list</c>).</summary>
        /// <param name="locks">The list.</param>
        /// <param name="lockFlags">Goes to the firmware in its low 8 bits; exactly 1 sends
        /// and awaits nothing, and a response is examined only when bit 0 is clear.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <exception cref="ArgumentException">More than 65535 entries.</exception>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public void SetLockList(RegisterLockList locks, uint lockFlags = 0, CallOptions options = null)
        {
            const string call = "IccHeciLockIccRegistersSetCmd";
            if (locks == null)
                throw new ArgumentNullException("locks");
            int count = locks.Entries.Count;
            if (count > 0xFFFF)
                throw new ArgumentException(call + ": at most 65535 entries", "locks");
            Common c = Header(options);
            var raw = new byte[4 + 4 * count];
            WriteU32(raw, 0, (uint)count | (uint)locks.High << 16);
            for (int i = 0; i < count; ++i)
                WriteU32(raw, 4 + 4 * i, locks.Entries[i]);
            uint icc = 0;
            Exchange(call, h => lib.LockSet(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                            lockFlags, raw, ref icc));
            if ((lockFlags & 1) == 0)
                RefusedIf(icc, call);
        }

        /// <summary>Reads the clock capabilities (<c>IccHeciGetClockCapabilitiesCmd</c>).</summary>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The three values.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public ClockCapabilities GetClockCapabilities(CallOptions options = null)
        {
            const string call = "IccHeciGetClockCapabilitiesCmd";
            Common c = Header(options);
            uint pair = 0, word = 0, icc = 0;
            byte bits = 0;
            Exchange(call, h => lib.GetClockCapabilities(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command,
                                                         c.Length, ref pair, ref bits, ref word, ref icc));
            RefusedIf(icc, call);
            return new ClockCapabilities(pair, bits, word);
        }

        /// <summary>The 64-byte clock range definition record of a selector pair
        /// (<c>IccHeciGetClockRangeDefinitionRecordCmd</c>; icctool's
        /// <c>get-clock-range</c>). The library always waits up to 5000 ms for this
        /// answer, whatever the time limit says.</summary>
        /// <param name="firstSelector">Request byte 20.</param>
        /// <param name="secondSelector">Request byte 21.</param>
        /// <param name="options">Time limit (ignored) and header override, or null.</param>
        /// <returns>The 64 bytes.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public byte[] GetClockRange(byte firstSelector, byte secondSelector, CallOptions options = null)
        {
            const string call = "IccHeciGetClockRangeDefinitionRecordCmd";
            Common c = Header(options);
            var buf = new byte[RangeDefinitionRecordSize];
            uint icc = 0;
            Exchange(call, h => lib.GetClockRange(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                                  firstSelector, secondSelector, buf, ref icc));
            RefusedIf(icc, call);
            return buf;
        }

        /// <summary>The record of a selector pair as a block of its own BlockLength
        /// (<c>IccHeciGetRecordCmd</c>); an empty record is 4 zero bytes.</summary>
        /// <param name="firstSelector">Request byte 20.</param>
        /// <param name="secondSelector">Request byte 21.</param>
        /// <param name="capacity">The longest record accepted, 4 or more; a longer one
        /// is <see cref="IccLibStatus.BufferTooSmall"/>.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The block.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public byte[] GetRecord(byte firstSelector, byte secondSelector, int capacity = MessageBufferSize,
                                CallOptions options = null)
        {
            const string call = "IccHeciGetRecordCmd";
            if (capacity < 0)
                throw new ArgumentOutOfRangeException("capacity", capacity, "the capacity is 0 or more");
            Common c = Header(options);
            // An empty record is written as 4 bytes whatever the capacity.
            var buf = new byte[Math.Max(capacity, 4)];
            uint icc = 0;
            Exchange(call, h => lib.GetRecord(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                              firstSelector, secondSelector, buf, (uint)capacity, ref icc));
            RefusedIf(icc, call);
            return Take(buf, Math.Max(BlockLength(buf), 4));
        }

        /// <summary>Writes a UOB record, a block of its own BlockLength
        /// (<c>IccHeciWriteUOBRecordCmd</c>).</summary>
        /// <param name="record">The block.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The firmware's 16-bit result (the simulator: the slot it was stored in).</returns>
        /// <exception cref="ArgumentException">Not a whole block.</exception>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public ushort WriteUobRecord(byte[] record, CallOptions options = null)
        {
            const string call = "IccHeciWriteUOBRecordCmd";
            byte[] rec = CheckBlock(record, "record");
            Common c = Header(options);
            ushort result = 0;
            uint icc = 0;
            Exchange(call, h => lib.WriteUobRecord(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command,
                                                   c.Length, rec, ref result, ref icc));
            RefusedIf(icc, call);
            return result;
        }

        /// <summary>Sends a register block and returns the block that comes back
        /// (<c>IccHeciReadRegistersCmd</c>).</summary>
        /// <param name="block">The register block.</param>
        /// <param name="readOption">Goes to the firmware (the simulator: 0 current
        /// values, 1 reset values).</param>
        /// <param name="capacity">The longest block accepted back; a longer one is
        /// <see cref="IccLibStatus.BufferTooSmall"/>.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The block returned.</returns>
        /// <exception cref="ArgumentException">Not a whole block.</exception>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public byte[] ReadRegisters(byte[] block, byte readOption = 0, int capacity = MessageBufferSize,
                                    CallOptions options = null)
        {
            const string call = "IccHeciReadRegistersCmd";
            byte[] blk = CheckBlock(block, "block");
            if (capacity < 0)
                throw new ArgumentOutOfRangeException("capacity", capacity, "the capacity is 0 or more");
            Common c = Header(options);
            var buf = new byte[Math.Max(blk.Length, capacity)];
            Array.Copy(blk, buf, blk.Length);
            uint icc = 0;
            Exchange(call, h => lib.ReadRegisters(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command, c.Length,
                                                  buf, (uint)capacity, readOption, ref icc));
            RefusedIf(icc, call);
            return Take(buf, BlockLength(buf));
        }

        /// <summary>Writes a register block (<c>IccHeciWriteRegistersCmd</c>).</summary>
        /// <param name="block">The register block.</param>
        /// <param name="noResponse">true: send and await nothing; the outcome says so.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>Whether a response was examined, and the firmware's result.</returns>
        /// <exception cref="ArgumentException">Not a whole block.</exception>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public WriteOutcome WriteRegisters(byte[] block, bool noResponse = false, CallOptions options = null)
        {
            const string call = "IccHeciWriteRegistersCmd";
            byte[] blk = CheckBlock(block, "block");
            Common c = Header(options);
            ushort result = 0;
            uint icc = 0;
            Exchange(call, h => lib.WriteRegisters(StubFlag, h, c.Timeout, c.Override, c.Api, c.Command,
                                                   c.Length, noResponse ? 1u : 0u, blk, ref result, ref icc));
            if (noResponse)
                return new WriteOutcome(false);
            RefusedIf(icc, call);
            return new WriteOutcome(true, result);
        }

        /// <summary>The firmware's 16 bytes of debug data (<c>IccHeciGetDebugData</c>).</summary>
        /// <param name="options">Time limit, or null; no header override.</param>
        /// <returns>The 16 bytes.</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        /// <exception cref="FirmwareRefusedException">The firmware refused.</exception>
        public byte[] GetDebugData(CallOptions options = null)
        {
            const string call = "IccHeciGetDebugData";
            NoHeader(options, call);
            uint timeout = Opts(options).TimeoutMs;
            var buf = new byte[DebugDataSize];
            uint icc = 0;
            Exchange(call, h => lib.GetDebugData(StubFlag, h, timeout, buf, ref icc));
            RefusedIf(icc, call);
            return buf;
        }

        /// <summary>Sends the end-of-POST message (<c>IccHeciEndOfPostCmd</c>). This
        /// message carries no IccStatus, so nothing here is a refusal.</summary>
        /// <param name="options">Time limit, or null; no header override.</param>
        /// <returns>The result byte as the firmware gave it (the simulator: 0 the
        /// first time, 1 when already signalled).</returns>
        /// <exception cref="IccLibException">The library failed.</exception>
        public byte EndOfPost(CallOptions options = null)
        {
            const string call = "IccHeciEndOfPostCmd";
            NoHeader(options, call);
            uint timeout = Opts(options).TimeoutMs;
            byte result = 0;
            Exchange(call, h => lib.EndOfPost(StubFlag, h, timeout, ref result));
            return result;
        }

        // ---- The former names ------------------------------------------------

        /// <summary>The former name of <see cref="GetLockList"/>.</summary>
        /// <param name="options">Time limit and header override, or null.</param>
        /// <returns>The list.</returns>
        [Obsolete("Use GetLockList, the name icctool and the other bindings share.")]
        public RegisterLockList GetRegisterLocks(CallOptions options = null)
        {
            return GetLockList(options);
        }

        /// <summary>The former name of <see cref="SetLockList"/>.</summary>
        /// <param name="locks">The list.</param>
        /// <param name="lockFlags">As for <see cref="SetLockList"/>.</param>
        /// <param name="options">Time limit and header override, or null.</param>
        [Obsolete("Use SetLockList, the name icctool and the other bindings share.")]
        public void SetRegisterLocks(RegisterLockList locks, uint lockFlags = 0, CallOptions options = null)
        {
            SetLockList(locks, lockFlags, options);
        }

        /// <summary>The former name of <see cref="GetClockRange"/>.</summary>
        /// <param name="firstSelector">Request byte 20.</param>
        /// <param name="secondSelector">Request byte 21.</param>
        /// <param name="options">Time limit (ignored) and header override, or null.</param>
        /// <returns>The 64 bytes.</returns>
        [Obsolete("Use GetClockRange, the name icctool and the other bindings share.")]
        public byte[] GetClockRangeDefinitionRecord(byte firstSelector, byte secondSelector,
                                                    CallOptions options = null)
        {
            return GetClockRange(firstSelector, secondSelector, options);
        }
    }
}
