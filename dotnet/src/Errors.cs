// The library's statuses and the exceptions that report failures.
using System;

namespace Iccheci
{
    /// <summary>The library's status of every call that does work (<c>IccLibStatus</c>).</summary>
    public enum IccLibStatus : uint
    {
        /// <summary>The call did its work.</summary>
        Success = 0x00000000,
        /// <summary>A verbose level above 2; a device that cannot be opened or
        /// connected; a read that cannot be posted; a stub pipe whose read mode
        /// cannot be set.</summary>
        Error = 0x20000000,
        /// <summary>The stub pipe could not be opened (typically: no peer serves it).</summary>
        PipeOpenError = 0x20000001,
        /// <summary>The stub pipe stayed busy: no free instance within the wait.</summary>
        PipeWaitError = 0x20000002,
        /// <summary>The response does not echo the request's command.</summary>
        ResponseMismatch = 0x20000003,
        /// <summary>The response's size does not fit the command.</summary>
        InvalidResponseSize = 0x20000004,
        /// <summary>No response: the wait failed or ran out of time, or the read failed.</summary>
        ReceiveError = 0x20000005,
        /// <summary>The request could not be sent, or its write did not complete in time.</summary>
        SendError = 0x20000006,
        /// <summary>The caller's data does not fit the 2048-byte request, or the
        /// response carries more than the capacity given.</summary>
        BufferTooSmall = 0x20000007,
        /// <summary>A required pointer was null.</summary>
        NullParameter = 0x20000008,
    }

    /// <summary>Base of the exceptions that this binding throws for a failed call.</summary>
    [Serializable]
    public class IccException : Exception
    {
        /// <summary>An exception with a message.</summary>
        /// <param name="message">What failed.</param>
        public IccException(string message) : base(message) { }
    }

    /// <summary>The native library could not be found, loaded or bound.</summary>
    [Serializable]
    public sealed class LibraryLoadException : IccException
    {
        /// <summary>An exception with a message that names the paths tried.</summary>
        /// <param name="message">What was tried and why it failed.</param>
        public LibraryLoadException(string message) : base(message) { }
    }

    /// <summary>A library call returned a status other than <see cref="IccLibStatus.Success"/>.</summary>
    [Serializable]
    public class IccLibException : IccException
    {
        /// <summary>A failure of <paramref name="call"/> with <paramref name="status"/>.</summary>
        /// <param name="status">The status the call returned.</param>
        /// <param name="call">The export that returned it.</param>
        /// <param name="statusName">The library's name for the status.</param>
        public IccLibException(IccLibStatus status, string call, string statusName)
            : this(status, call, statusName,
                   string.Format("{0}: {1} (0x{2:X8})", call, statusName, (uint)status)) { }

        /// <summary>A failure with a message of its own.</summary>
        /// <param name="status">The status.</param>
        /// <param name="call">The export.</param>
        /// <param name="statusName">The library's name for the status.</param>
        /// <param name="message">The message.</param>
        protected IccLibException(IccLibStatus status, string call, string statusName, string message)
            : base(message)
        {
            Status = status;
            Call = call;
            StatusName = statusName;
        }

        /// <summary>A failure with what was tried and the likely cause after the
        /// status: <c>"call: name (0x...): detail"</c>.</summary>
        internal static IccLibException WithDetail(IccLibStatus status, string call, string statusName,
                                                   string detail)
        {
            var e = new IccLibException(status, call, statusName,
                string.Format("{0}: {1} (0x{2:X8}): {3}", call, statusName, (uint)status, detail));
            e.Detail = detail;
            return e;
        }

        /// <summary>What was tried and the likely cause, where the binding knows them
        /// (the opens), else <c>""</c>.</summary>
        public string Detail { get; private set; } = "";

        /// <summary>The status (a value outside the enumeration is kept as it came).</summary>
        public IccLibStatus Status { get; private set; }

        /// <summary>The library's name for the status (<c>"IccLibReceiveError"</c>).</summary>
        public string StatusName { get; private set; }

        /// <summary>The export that returned the status (<c>"IccHeciGetProfileCmd"</c>).</summary>
        public string Call { get; private set; }
    }

    /// <summary>
    /// A device channel failed to send or receive earlier; reopen it with
    /// <see cref="Channel.Reopen"/>. A late answer to the failed request may
    /// still arrive and would be taken for the next call's, so every command on
    /// the channel throws this until then. <see cref="IccLibException.Status"/>
    /// is the status of the failure that put the channel out of step.
    /// </summary>
    [Serializable]
    public sealed class OutOfStepException : IccLibException
    {
        /// <summary>A refusal of <paramref name="call"/> after the failure <paramref name="cause"/>.</summary>
        /// <param name="cause">The send or receive error that put the channel out of step.</param>
        /// <param name="call">The export that was not called.</param>
        /// <param name="statusName">The library's name for <paramref name="cause"/>.</param>
        public OutOfStepException(IccLibStatus cause, string call, string statusName)
            : base(cause, call, statusName,
                   string.Format("{0}: out of step after {1}: reopen the channel", call, statusName)) { }
    }

    /// <summary>The firmware answered with a non-zero IccStatus: the request was refused.
    /// The library itself succeeded.</summary>
    [Serializable]
    public sealed class FirmwareRefusedException : IccException
    {
        /// <summary>A refusal of <paramref name="call"/> with <paramref name="iccStatus"/>.</summary>
        /// <param name="iccStatus">The firmware's status.</param>
        /// <param name="call">The export that carried the request.</param>
        public FirmwareRefusedException(uint iccStatus, string call)
            : base(string.Format("{0}: the firmware refused with IccStatus {1} (0x{1:X})", call, iccStatus))
        {
            IccStatus = iccStatus;
            Call = call;
        }

        /// <summary>The firmware's status, never 0.</summary>
        public uint IccStatus { get; private set; }

        /// <summary>The export that carried the request.</summary>
        public string Call { get; private set; }
    }
}
