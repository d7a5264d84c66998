// The small immutable results of the commands, and the options of a call.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Linq;

namespace Iccheci
{
    /// <summary>What a channel is connected to.</summary>
    public enum ChannelKind
    {
        /// <summary>The stub pipe, served by a peer program such as iccsim.</summary>
        Stub,
        /// <summary>The HECI device, connected to one firmware client.</summary>
        Device,
    }

    /// <summary>
    /// Header fields that replace the ones the library builds, to see how the
    /// firmware treats a wrong header. The response must then echo <see cref="Command"/>.
    /// </summary>
    public sealed class HeaderOverride
    {
        /// <summary>An override of the three fields.</summary>
        /// <param name="command"><c>IccCommand</c> sent.</param>
        /// <param name="bufferLength"><c>BufferLength</c> sent (the bytes after the header).</param>
        /// <param name="apiVersion"><c>ApiVersion</c> sent.</param>
        public HeaderOverride(uint command, uint bufferLength = 0, uint apiVersion = Channel.ApiVersion)
        {
            Command = command;
            BufferLength = bufferLength;
            ApiVersion = apiVersion;
        }

        /// <summary><c>IccCommand</c> sent.</summary>
        public uint Command { get; private set; }
        /// <summary><c>BufferLength</c> sent.</summary>
        public uint BufferLength { get; private set; }
        /// <summary><c>ApiVersion</c> sent.</summary>
        public uint ApiVersion { get; private set; }

        /// <summary>The three values.</summary>
        /// <returns>For example <c>HeaderOverride(Command=4, BufferLength=0, ApiVersion=0x00030000)</c>.</returns>
        public override string ToString()
        {
            return string.Format("HeaderOverride(Command={0}, BufferLength={1}, ApiVersion=0x{2:X8})",
                                 Command, BufferLength, ApiVersion);
        }
    }

    /// <summary>The options of one call: its time limit and a header override.</summary>
    public sealed class CallOptions
    {
        /// <summary>The options that a call without options uses: 5000 ms, no override.</summary>
        public static readonly CallOptions Default = new CallOptions();

        /// <summary>Options of a call.</summary>
        /// <param name="timeoutMs">The limit of each of the device path's two waits, in
        /// milliseconds; 0 only tests for completion, <see cref="uint.MaxValue"/> waits
        /// without limit. The stub pipe ignores it.</param>
        /// <param name="header">A header override, or null. Only the commands that
        /// take one accept it.</param>
        public CallOptions(uint timeoutMs = Channel.DefaultTimeoutMs, HeaderOverride header = null)
        {
            TimeoutMs = timeoutMs;
            Header = header;
        }

        /// <summary>The time limit of each wait, in milliseconds.</summary>
        public uint TimeoutMs { get; private set; }
        /// <summary>The header override, or null.</summary>
        public HeaderOverride Header { get; private set; }

        /// <summary>The time limit and the override.</summary>
        /// <returns>For example <c>CallOptions(TimeoutMs=5000)</c>.</returns>
        public override string ToString()
        {
            return Header == null ? string.Format("CallOptions(TimeoutMs={0})", TimeoutMs)
                                  : string.Format("CallOptions(TimeoutMs={0}, {1})", TimeoutMs, Header);
        }
    }

    /// <summary>The get-profile answer, passed through as the firmware gave it.</summary>
    public sealed class Profile : IEquatable<Profile>
    {
        /// <summary>A get-profile answer.</summary>
        /// <param name="profileByte">Response byte 20.</param>
        /// <param name="number">Bits 0-3 of byte 21.</param>
        /// <param name="flag">Bit 7 of byte 21.</param>
        /// <param name="nibble">Bits 0-3 of byte 22.</param>
        public Profile(byte profileByte, byte number, byte flag, byte nibble)
        {
            ProfileByte = profileByte;
            Number = number;
            Flag = flag;
            Nibble = nibble;
        }

        /// <summary>Response byte 20, whole (the simulator: the number of profiles).</summary>
        public byte ProfileByte { get; private set; }
        /// <summary>Bits 0-3 of byte 21: the selected profile, 0 to 15.</summary>
        public byte Number { get; private set; }
        /// <summary>Bit 7 of byte 21, 0 or 1 (the simulator: the selection is locked).</summary>
        public byte Flag { get; private set; }
        /// <summary>Bits 0-3 of byte 22, 0 to 15 (the simulator: the default profile).</summary>
        public byte Nibble { get; private set; }

        /// <summary>Compares every field.</summary>
        /// <param name="other">Another answer.</param>
        /// <returns>true when every field is equal.</returns>
        public bool Equals(Profile other)
        {
            return other != null && ProfileByte == other.ProfileByte && Number == other.Number &&
                   Flag == other.Flag && Nibble == other.Nibble;
        }

        /// <summary>Compares every field.</summary>
        /// <param name="obj">Another object.</param>
        /// <returns>true for an equal <see cref="Profile"/>.</returns>
        public override bool Equals(object obj) { return Equals(obj as Profile); }

        /// <summary>A hash of the fields.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            return ProfileByte | Number << 8 | Flag << 16 | Nibble << 24;
        }

        /// <summary>The four fields.</summary>
        /// <returns>For example <c>Profile(ProfileByte=4, Number=0, Flag=0, Nibble=0)</c>.</returns>
        public override string ToString()
        {
            return string.Format("Profile(ProfileByte={0}, Number={1}, Flag={2}, Nibble={3})",
                                 ProfileByte, Number, Flag, Nibble);
        }
    }

    /// <summary>The two words of the get-clock-enables-mask answer, one bit per clock.</summary>
    public sealed class ClockEnablesMask : IEquatable<ClockEnablesMask>
    {
        /// <summary>The two words.</summary>
        /// <param name="word1">Clocks 0-31.</param>
        /// <param name="word2">Clocks 32-63.</param>
        public ClockEnablesMask(uint word1, uint word2)
        {
            Word1 = word1;
            Word2 = word2;
        }

        /// <summary>Clocks 0-31.</summary>
        public uint Word1 { get; private set; }
        /// <summary>Clocks 32-63.</summary>
        public uint Word2 { get; private set; }

        /// <summary>Compares both words.</summary>
        /// <param name="other">Another answer.</param>
        /// <returns>true when both words are equal.</returns>
        public bool Equals(ClockEnablesMask other)
        {
            return other != null && Word1 == other.Word1 && Word2 == other.Word2;
        }

        /// <summary>Compares both words.</summary>
        /// <param name="obj">Another object.</param>
        /// <returns>true for an equal <see cref="ClockEnablesMask"/>.</returns>
        public override bool Equals(object obj) { return Equals(obj as ClockEnablesMask); }

        /// <summary>A hash of the words.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() { return (int)(Word1 ^ (Word2 * 31)); }

        /// <summary>The words in hex.</summary>
        /// <returns>For example <c>ClockEnablesMask(Word1=0x000000FF, Word2=0x00000001)</c>.</returns>
        public override string ToString()
        {
            return string.Format("ClockEnablesMask(Word1=0x{0:X8}, Word2=0x{1:X8})", Word1, Word2);
        }
    }

    /// <summary>The register lock list: entries (register addresses) and the
    /// high half of the head word, carried unchanged.</summary>
    public sealed class RegisterLockList : IEquatable<RegisterLockList>
    {
        private readonly ReadOnlyCollection<uint> entries;

        /// <summary>A lock list.</summary>
        /// <param name="entries">The entries; their number goes to bits 0-15 of the head word.</param>
        /// <param name="high">Bits 16-31 of the head word.</param>
        public RegisterLockList(IEnumerable<uint> entries, ushort high = 0)
        {
            if (entries == null)
                throw new ArgumentNullException("entries");
            this.entries = new ReadOnlyCollection<uint>(entries.ToArray());
            High = high;
        }

        /// <summary>The entries, in order.</summary>
        public ReadOnlyCollection<uint> Entries { get { return entries; } }
        /// <summary>Bits 16-31 of the head word.</summary>
        public ushort High { get; private set; }

        /// <summary>Compares the entries and the high half.</summary>
        /// <param name="other">Another list.</param>
        /// <returns>true when both are equal.</returns>
        public bool Equals(RegisterLockList other)
        {
            return other != null && High == other.High && entries.SequenceEqual(other.entries);
        }

        /// <summary>Compares the entries and the high half.</summary>
        /// <param name="obj">Another object.</param>
        /// <returns>true for an equal <see cref="RegisterLockList"/>.</returns>
        public override bool Equals(object obj) { return Equals(obj as RegisterLockList); }

        /// <summary>A hash of the list.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            int h = High;
            foreach (uint e in entries)
                h = h * 31 + (int)e;
            return h;
        }

        /// <summary>The entries in hex and the high half.</summary>
        /// <returns>For example <c>RegisterLockList([0x3C], High=0)</c>.</returns>
        public override string ToString()
        {
            return string.Format("RegisterLockList([{0}], High={1})",
                string.Join(", ", entries.Select(e => "0x" + e.ToString("X")).ToArray()), High);
        }
    }

    /// <summary>The three values of the get-clock-capabilities answer.</summary>
    public sealed class ClockCapabilities : IEquatable<ClockCapabilities>
    {
        /// <summary>The three values.</summary>
        /// <param name="pair">Response bytes 20-23.</param>
        /// <param name="bits">Bits 0-1 of response byte 24.</param>
        /// <param name="word">Response bytes 28-31.</param>
        public ClockCapabilities(uint pair, byte bits, uint word)
        {
            Pair = pair;
            Bits = bits;
            Word = word;
        }

        /// <summary>Response bytes 20-23: two 16-bit values, <see cref="First"/> in
        /// bits 0-15 and <see cref="Second"/> in bits 16-31.</summary>
        public uint Pair { get; private set; }
        /// <summary>Bits 0-1 of response byte 24 (0 to 3).</summary>
        public byte Bits { get; private set; }
        /// <summary>Response bytes 28-31, a 32-bit value.</summary>
        public uint Word { get; private set; }
        /// <summary>The first 16-bit value of <see cref="Pair"/> (bits 0-15).</summary>
        public ushort First { get { return (ushort)(Pair & 0xFFFF); } }
        /// <summary>The second 16-bit value of <see cref="Pair"/> (bits 16-31).</summary>
        public ushort Second { get { return (ushort)(Pair >> 16); } }

        /// <summary>Compares the three values.</summary>
        /// <param name="other">Another answer.</param>
        /// <returns>true when all are equal.</returns>
        public bool Equals(ClockCapabilities other)
        {
            return other != null && Pair == other.Pair && Bits == other.Bits && Word == other.Word;
        }

        /// <summary>Compares the three values.</summary>
        /// <param name="obj">Another object.</param>
        /// <returns>true for an equal <see cref="ClockCapabilities"/>.</returns>
        public override bool Equals(object obj) { return Equals(obj as ClockCapabilities); }

        /// <summary>A hash of the values.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() { return (int)(Pair ^ Word ^ ((uint)Bits << 30)); }

        /// <summary>The values.</summary>
        /// <returns>For example <c>ClockCapabilities(Pair=0x00020010, Bits=3, Word=100000000)</c>.</returns>
        public override string ToString()
        {
            return string.Format("ClockCapabilities(Pair=0x{0:X8}, Bits={1}, Word={2})", Pair, Bits, Word);
        }
    }

    /// <summary>What a write that may skip its response gives back.</summary>
    public sealed class WriteOutcome : IEquatable<WriteOutcome>
    {
        /// <summary>An outcome.</summary>
        /// <param name="responseExamined">false for the no-response form.</param>
        /// <param name="writeResult">The firmware's 16-bit result; 0 when no response was examined.</param>
        public WriteOutcome(bool responseExamined, ushort writeResult = 0)
        {
            ResponseExamined = responseExamined;
            WriteResult = writeResult;
        }

        /// <summary>false for the no-response form, when nothing was awaited.</summary>
        public bool ResponseExamined { get; private set; }
        /// <summary>The firmware's 16-bit result (the simulator: the number of registers
        /// written); 0 when no response was examined.</summary>
        public ushort WriteResult { get; private set; }

        /// <summary>Compares both fields.</summary>
        /// <param name="other">Another outcome.</param>
        /// <returns>true when both are equal.</returns>
        public bool Equals(WriteOutcome other)
        {
            return other != null && ResponseExamined == other.ResponseExamined && WriteResult == other.WriteResult;
        }

        /// <summary>Compares both fields.</summary>
        /// <param name="obj">Another object.</param>
        /// <returns>true for an equal <see cref="WriteOutcome"/>.</returns>
        public override bool Equals(object obj) { return Equals(obj as WriteOutcome); }

        /// <summary>A hash of the fields.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode() { return WriteResult | (ResponseExamined ? 1 << 16 : 0); }

        /// <summary>Both fields.</summary>
        /// <returns>For example <c>WriteOutcome(ResponseExamined=True, WriteResult=1)</c>.</returns>
        public override string ToString()
        {
            return string.Format("WriteOutcome(ResponseExamined={0}, WriteResult={1})", ResponseExamined, WriteResult);
        }
    }
}
