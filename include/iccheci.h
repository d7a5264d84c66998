/**
 * @file iccheci.h
 * @brief iccheci: client library for the clock controller (ICC) of the
 * platform firmware, reached over a HECI device or over the local stub pipe.
 *
 * Plain C interface, usable from C and C++. A host tool opens a channel
 * (HeciChannelOpen for the device, HeciChannelOpenStub for the stub pipe),
 * passes its handle to any number of command calls (the IccHeci... functions)
 * and closes it with HeciChannelClose. Every call that does work returns an
 * #IccLibStatus; the firmware's own verdict comes back in the out-parameter
 * `iccStatus`. The guide "Using iccheci" (docs/guide.md) explains the rules
 * that every call shares.
 *
 * On 32-bit Windows the command exports, IccSetVerboseLevel and
 * HeciChannelOpenStub use the stdcall convention and are exported under their
 * decorated names (_IccHeciGetProfileCmd@48); every other export is cdecl
 * under its plain name. On 64-bit Windows and on Linux there is one calling
 * convention and every export has its plain name.
 *
 * Threads: the library starts none. Any export may be called from several
 * threads at once, provided that one handle carries one call at a time: a
 * caller that shares a handle between threads serialises the calls on it.
 * Each export's comment says exactly what may run beside it (see @ref threads).
 */
#ifndef ICCHECI_H
#define ICCHECI_H

/**
 * @defgroup threads Thread safety
 * @brief Which calls may run at once, how long each one blocks, and on which
 * thread a trace sink is called: one paragraph per export, in one vocabulary.
 *
 * Every export's comment ends with a paragraph "Thread safety" of this form,
 * its fields always in this order, each ending with a full stop:
 *
 *     @par Thread safety
 *     SAFETY. Other channels: .... Same channel: .... Sink setter: ....
 *     Blocks: .... Sink: ....
 *
 * - SAFETY, after the attributes of the GNU C library's manual
 *   (attributes(7)):
 *   - `MT-Safe`: the call may run on any number of threads at the same time,
 *     beside any export, itself included, whatever its arguments.
 *   - `MT-Unsafe race:handle`: MT-Safe, except on the channel (or device
 *     handle) that its argument `handle` names: that handle carries one call
 *     at a time. Calls on one handle may come from different threads, one
 *     after another; the caller serialises them. The reason is the
 *     protocol's: an answer is tied to its request only by their order, so
 *     two exchanges at once on one channel could each take the other's
 *     answer.
 *   - Another reason would be named in the same way, `race:WHAT`, after
 *     what may not be shared.
 * - `Other channels:` whether the call may run while calls on other handles
 *   are under way ("at once"), and any limit to that.
 * - `Same channel:` whether it may run while another call on the same handle
 *   is under way: "at once", "one call at a time, from any thread", or, for a
 *   function that closes the handle, when it may come. A function that makes
 *   a handle says "a new channel" or "a new handle"; one that takes no handle
 *   says of any channel what it says of others.
 * - `Sink setter:` whether the call may run while IccSetTraceSink() runs on
 *   another thread ("at once"), and what its trace text then meets.
 * - `Blocks:` "never" when the call waits for nothing; otherwise the longest
 *   it can take and what it waits for, or, where it waits for a peer, for the
 *   system or for the host's own sink without a bound of the library's own,
 *   "no bound of its own".
 * - `Sink:` "on the calling thread" when the call may trace: its text goes to
 *   the sink in force, called on the thread that made the call, before the
 *   call returns; "never called" when it prints nothing.
 *
 * scripts/thread-safety.py reads these paragraphs: it makes the reference's
 * table of them (@ref thread_safety_table), and a test fails for any export
 * of iccheci.exports without one. The guide "Using iccheci" (section
 * Threads) explains the tables and slots behind them.
 */

#include <stdint.h>

/**
 * @defgroup platform Calling conventions and platform types
 * @brief How the exports are declared, and the few Windows types that the
 * interface uses.
 * @{
 */

/**
 * @def ICC_STDCALL
 * @brief The stdcall convention on 32-bit Windows: the called function removes
 * its arguments, and the function is exported under its decorated name
 * `_Name@N` (N = 4 times the number of arguments). Expands to nothing
 * elsewhere; on 64-bit Windows every export has its plain name.
 *
 * @def ICC_CDECL
 * @brief The cdecl convention on 32-bit Windows: the caller removes the
 * arguments, and the function is exported under its plain name. Expands to
 * nothing (or has no effect) elsewhere.
 *
 * @def ICC_API
 * @brief Marks an export. On Windows: imported from iccheci.dll, unless
 * ICCHECI_STATIC (linking the library's objects directly) or ICCHECI_BUILDING
 * (the library's own build) is defined. On Linux: visible from the shared
 * library while it is built, nothing for a caller.
 */

#if defined(_WIN32)
#include <windows.h>
#if defined(_M_IX86) || defined(__i386__)
#define ICC_STDCALL __stdcall
#define ICC_CDECL __cdecl
#else
/* 64-bit Windows has one calling convention; __stdcall would be ignored there. */
#define ICC_STDCALL
#define ICC_CDECL
#endif
#if defined(ICCHECI_BUILDING) || defined(ICCHECI_STATIC)
#define ICC_API
#else
#define ICC_API __declspec(dllimport)
#endif
#else
#define ICC_STDCALL
#define ICC_CDECL
#if defined(ICCHECI_BUILDING)
#define ICC_API __attribute__((visibility("default")))
#else
#define ICC_API
#endif
/* The few Windows types that the interface uses. */
/** An operating-system handle: a stub pipe or a HECI device channel (on
 * Windows, the type of windows.h). */
typedef void* HANDLE;
/** One byte. As an argument, 0 is false and any other value true; as a
 * result, the library's true is 0xFF (not 1) and false is 0. */
typedef unsigned char BOOLEAN;
#ifndef INVALID_HANDLE_VALUE
/** The handle value that a failed open leaves behind. A handle holding it is
 * not open and needs no close. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif
#ifndef GUID_DEFINED
/** Defined together with #GUID, so that another header's GUID is not defined
 * twice. */
#define GUID_DEFINED
/** A GUID in the standard 16-byte layout (on Windows, the type of windows.h).
 * The firmware client's GUID always comes from the caller. */
typedef struct _GUID {
    uint32_t Data1;   /**< first 4 bytes, as one little-endian u32 */
    uint16_t Data2;   /**< next 2 bytes, as one little-endian u16 */
    uint16_t Data3;   /**< next 2 bytes, as one little-endian u16 */
    uint8_t Data4[8]; /**< last 8 bytes, in order */
} GUID;
#endif
#endif

/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library statuses ------------------------------------------------ */

/**
 * @defgroup status Library statuses
 * @brief The result of every export that does work.
 *
 * 0 is success; every failure has the form 0x2000000N. The firmware's verdict
 * never becomes a library status: it reaches the caller through `iccStatus`,
 * so a firmware refusal is #IccLibSuccess with a non-zero `iccStatus`.
 * IccLibStatusName() names a value for messages.
 * @{
 */

/** The unsigned 32-bit result of every export that does work. */
typedef uint32_t IccLibStatus;

/** The call did its work. For a command: a response arrived and passed the
 * command's checks (the firmware's verdict, possibly non-zero, is in
 * `iccStatus`), or the command awaited no response and the request was sent. */
#define IccLibSuccess             ((IccLibStatus)0x00000000u)
/** IccSetVerboseLevel() got a level above 2; HeciChannelOpen() could not open
 * the HECI device or connect the client; HeciChannelClose() could not close the
 * handle; the device exchange could not post its read ("Failed to install rx
 * buffer": the read failed, stale messages kept coming, or every exchange slot
 * was in use); HeciChannelOpenStub() could not set the pipe's message read
 * mode. */
#define IccLibError               ((IccLibStatus)0x20000000u)
/** HeciChannelOpenStub() could not open the pipe for a reason other than all
 * instances being busy (typically: no peer serves it). */
#define IccLibPipeOpenError       ((IccLibStatus)0x20000001u)
/** HeciChannelOpenStub() found the pipe busy and no instance became free within
 * its wait of 1000 ms. */
#define IccLibPipeWaitError       ((IccLibStatus)0x20000002u)
/** The response answers another command: its `IccCommand` differs from the
 * request's as sent (after any header override), or the end-of-POST answer's
 * byte 1 is not 0x8C. */
#define IccLibResponseMismatch    ((IccLibStatus)0x20000003u)
/** The response is shorter than the header, or not of the size that the
 * command requires, or longer than the capacity given to the exchange
 * ("HeciSendAndReceive invalid response len error" at every trace level). */
#define IccLibInvalidResponseSize ((IccLibStatus)0x20000004u)
/** No response: on the device, the wait for the read failed or ran out of
 * time, or the completed read reported an error; on the stub pipe, the read
 * failed. On a device channel, close the channel and open a new one. */
#define IccLibReceiveError        ((IccLibStatus)0x20000005u)
/** The request was not sent: on the device, the write could not be started,
 * did not complete within the time limit, or completed with an error; on the
 * stub pipe, the write failed. On a device channel, close the channel and open
 * a new one. */
#define IccLibSendError           ((IccLibStatus)0x20000006u)
/** The caller's data would make a request larger than #IccMessageBufferSize
 * bytes (nothing is sent), or a response carries a block larger than the
 * capacity the caller gave. */
#define IccLibBufferTooSmall      ((IccLibStatus)0x20000007u)
/** A command was given a null pointer for `iccStatus` or for another pointer
 * that it reads or writes through. Nothing is sent and nothing is written. */
#define IccLibNullParameter       ((IccLibStatus)0x20000008u)

/** @} */

/* ---- Wire format ----------------------------------------------------- */

/**
 * @defgroup wire Message format
 * @brief The ICC message header, the command codes and the sizes of the
 * records that the commands carry.
 *
 * All multi-byte fields are little-endian at fixed offsets, counted from the
 * first byte of the message; a command's body starts at offset 20, right
 * after the header.
 *
 * @dotfile header_layout.dot "The common header of every ICC message"
 * @dotfile block_layout.dot "A block request and the responses that carry a block or a write result"
 * @{
 */

/** Every ICC message starts with this header: five little-endian u32 fields,
 * 20 bytes, with nothing between them. The library reads and writes messages
 * byte by byte; the struct shows the layout. */
typedef struct IccMessageHeader {
    uint32_t ApiVersion;   /**< offset 0: #IccApiVersion in a request; not examined in a response */
    uint32_t IccCommand;   /**< offset 4: the command code; a response must repeat the request's */
    uint32_t IccStatus;    /**< offset 8: 0 in a request; the firmware's verdict in a response */
    uint32_t BufferLength; /**< offset 12: bytes after the header in a request; not examined in a response */
    uint32_t Reserved;     /**< offset 16: 0 in a request; not examined in a response */
} IccMessageHeader;

/** The `ApiVersion` of every request (on the wire: 00 00 03 00), unless the
 * header override replaces it. */
#define IccApiVersion        0x00030000u
/** Size of #IccMessageHeader in bytes. */
#define IccMessageHeaderSize 20u
/** Size of each of the two message buffers (request and response) that a
 * command keeps on its stack: the largest request and the largest response. */
#define IccMessageBufferSize 2048u

/* Command codes carried in IccCommand. */
#define IccCmdLockIccRegisters              2u  /**< IccHeciLockIccRegistersGetCmd(), IccHeciLockIccRegistersSetCmd() */
#define IccCmdSetClockEnables               3u  /**< IccHeciSetClockEnablesCmd() */
#define IccCmdGetProfile                    4u  /**< IccHeciGetProfileCmd() */
#define IccCmdSetProfile                    5u  /**< IccHeciSetProfileCmd() */
#define IccCmdGetClockCapabilities          6u  /**< IccHeciGetClockCapabilitiesCmd() */
#define IccCmdGetClockRangeDefinitionRecord 7u  /**< IccHeciGetClockRangeDefinitionRecordCmd() */
#define IccCmdGetRecord                     8u  /**< IccHeciGetRecordCmd() */
#define IccCmdReadRegisters                 9u  /**< IccHeciReadRegistersCmd() */
#define IccCmdWriteRegisters                10u /**< IccHeciWriteRegistersCmd() */
#define IccCmdWriteUobRecord                11u /**< IccHeciWriteUOBRecordCmd() */
#define IccCmdGetClockEnablesMask           12u /**< IccHeciGetClockEnablesMask() */
#define IccCmdGetDebugData                  13u /**< IccHeciGetDebugData() */

/* Sizes of the fixed records handed back by some commands. */
/** Bytes written to `rangeDefinitionRecord` by IccHeciGetClockRangeDefinitionRecordCmd(). */
#define IccRangeDefinitionRecordSize 64u
/** Bytes written to `debugData` by IccHeciGetDebugData(). */
#define IccDebugDataSize             16u
/** The register lock list buffer of IccHeciLockIccRegistersGetCmd() must hold
 * this many bytes: the largest list that a valid response can carry (56
 * entries and the head word). */
#define IccRegisterLockListMaxSize   228u

/** Control code of the driver's connect request (device type 0x8000, read and
 * write access, function 0x801, buffered), sent by HeciConnectClient(). */
#define HeciConnectClientIoctl 0x8000E004u

/** @} */

/* ---- Command layer ---------------------------------------------------- */

/**
 * @defgroup trace Trace
 * @brief What the library prints, and where it goes.
 *
 * The trace level is the library's only setting: 0 when the library is
 * loaded. IccSetVerboseLevel() takes the low byte of its argument and returns
 * #IccLibSuccess for 0, 1 or 2, or #IccLibError for a level above 2, which
 * leaves the level as it was; it never blocks, may be called from any thread,
 * and a change takes effect at the next trace decision of each call under way.
 *
 * At 1 and above, every request is dumped in hex before it is sent and every
 * response after it is received; at 2 the device transport also prints its
 * steps, values and failures. A few failure lines print at every level, 0
 * included. The text goes to the sink that IccSetTraceSink() set, or else
 * to standard output, written and flushed as each line or dump is made: on
 * Linux through the C runtime's `stdout`, so it keeps its place among the
 * host's own output there; on Windows to the standard output handle, past
 * any C runtime, so a host that buffers its own output flushes it before a
 * call at level 1 or more, or sets a sink. The guide "Using iccheci" says
 * more.
 * @{
 */

/**
 * @brief Sets the trace level: 0 silent, 1 hex dumps, 2 dumps and transport steps.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: at once; a call under way
 * sees the new level at its next trace decision. Sink setter: at once.
 * Blocks: never. Sink: never called.
 */
ICC_API IccLibStatus ICC_STDCALL IccSetVerboseLevel(uint8_t level);

/** Receives the library's trace text: the exact bytes that would otherwise go
 * to standard output (not NUL-terminated), one call per line and one per
 * dump; only a dump of more than 4096 message bytes comes in several calls,
 * of 4096 bytes' text each and the rest. Called on the thread whose call
 * made the text, so calls from several threads may overlap. */
typedef void (ICC_CDECL *IccTraceSink)(void* context, const char* text, uint32_t length);

/** Sends every trace text, including the failure lines printed at every
 * level, to sink(context, ...) instead of standard output; sink NULL
 * restores standard output (the default).
 *
 * Safe while other threads run commands: the pair (sink, context) changes at
 * once as one value, so a text goes whole to the old pair or the new one,
 * never to a mix. The old sink may still be called, on other threads, until
 * this function returns; after that it is never called again, so its
 * context may be freed. To keep that promise the function waits for the old
 * sink's calls under way to return.
 *
 * Called from inside a sink (a sink may replace the sink, itself included,
 * and trace again, nested to any depth), it never waits: the old sink may
 * then still be running on other threads when it returns, and its context
 * must outlive those calls. The library keeps sinks in 16 slots: the one in
 * force, and replaced ones whose calls are still under way. A thread that
 * replaces sinks from inside its own sink calls, however deep, reuses the
 * slots that only its own calls are in. Only when every other slot is held
 * by a replaced sink still running on another thread is there none: a call
 * from inside a sink then returns #IccLibError at once and leaves the sink
 * as it was; a call from outside any sink waits for a slot to come free (as
 * those calls return), as it waits for the old sink.
 * @return #IccLibSuccess, the new sink in force; #IccLibError (from inside a
 * sink, no slot free: nothing changed).
 * @par Thread safety
 * MT-Safe. Other channels: at once; their texts go whole to the old sink or
 * the new one. Same channel: at once. Sink setter: at once, from any thread
 * and from inside a sink; the setter whose change comes last decides the sink
 * in force. Blocks: from inside a sink never; from outside, until the
 * replaced sink's calls under way on other threads have returned (and, with
 * every slot held, until one comes free): as long as the host's sink takes,
 * no bound of its own. Sink: never called by it; once it has returned from
 * outside a sink, the replaced sink is never called again.
 */
ICC_API IccLibStatus ICC_CDECL IccSetTraceSink(IccTraceSink sink, void* context);

/** @} */

/**
 * @defgroup capture Capture
 * @brief Every exchange of the process, written as it happens to a pcapng
 * capture that Wireshark reads with the dissector `iccheci.lua`.
 *
 * The capture is off unless the environment variable `ICCHECI_CAPTURE` names
 * a path when the process opens its first channel (it is read once, then),
 * or IccSetCapture() names one. The path is a file (created, or emptied), a
 * FIFO, or on Linux a `SOCK_SEQPACKET` socket; on Windows a file or a named
 * pipe ("\\.\pipe\NAME"). The format is that of `icctool --pcap`
 * (docs/recording.md): a section header naming the program and the library's
 * version, one interface per channel, and one packet per message, each led
 * by a 12-byte pseudo-header, the status in it being the one the call
 * returned. `iccsim --replay` answers from such a capture.
 *
 * Each exchange is written before its call returns, in one write. A write
 * that fails or would block (a reader that has gone or does not keep up, a
 * full disk) never changes the call's status, its out-parameters or the
 * thread's last error: it turns the capture off, with one line at every
 * trace level that names the path and the error ("IccSetCapture: writing
 * "/dev/full": ERROR_DISK_FULL (0x70); the capture is off"). Exchanges of
 * several threads on several channels are each written whole. The capture
 * allocates nothing: its blocks are built in one buffer of its own. While it
 * is on, the library notes each open channel (its kind, and the firmware
 * client's GUID) for its interface description, and forgets it when it is
 * closed.
 * @{
 */

/** Writes every exchange from now on to the capture at `path`, as described
 * above; `path` NULL (or empty) turns the capture off. A capture in force is
 * closed first, whole. From the first call on, `ICCHECI_CAPTURE` is no longer
 * read.
 *
 * Opens the path and writes the section header at once, so that a path that
 * cannot take it fails here: a directory, a missing directory, no permission,
 * a FIFO that no process reads, `/dev/full`, a socket or named pipe that no
 * process serves. That failure prints one line at every trace level
 * ("IccSetCapture: could not open "PATH": ERROR_ACCESS_DENIED (0x5); no
 * capture") and leaves the capture off.
 *
 * @param[in] path the capture's path (NUL-terminated, at most 1023 bytes), or
 *            NULL.
 * @return #IccLibSuccess (the capture is on, or off as asked); #IccLibError
 * (the path could not be opened or written, or is longer than 1023 bytes:
 * the capture is off).
 * @par Thread safety
 * MT-Safe. Other channels: at once; an exchange under way is written whole
 * to the old capture or the new one. Same channel: at once. Sink setter: at
 * once, and from inside a sink. Blocks: while an exchange being written on
 * another thread finishes its one write, and while the path is opened: a
 * file as long as its file system takes, a busy named pipe on Windows up to
 * 1000 ms more; no bound of its own. Sink: on the calling thread (its one
 * failure line).
 */
ICC_API IccLibStatus ICC_CDECL IccSetCapture(const char* path);

/** @} */

/**
 * @defgroup commands Command exports
 * @brief One ICC request per call, its response checked and its fields handed
 * back through out-parameters.
 *
 * Every command builds its request in a 2048-byte buffer of its own stack,
 * sends it through HeciSendAndReceive() on the caller's channel, checks the
 * response in a second 2048-byte buffer and writes its out-parameters
 * (IccHeciEndOfPostCmd() keeps its 4-byte request and 8-byte answer in
 * buffers of those sizes). None allocates memory, prints anything itself or
 * keeps anything between calls.
 * The trace of the exchange comes from the transport.
 *
 * <b>Common parameters</b>, in this order where present:
 * - `useStub` (in): non-zero: the channel is the stub pipe of
 *   HeciChannelOpenStub(); 0: a HECI device channel of HeciChannelOpen().
 *   Read from its low byte.
 * - `handle` (in): the channel; passed to the exchange and not examined.
 * - `timeoutMs` (in, milliseconds): the limit of each of the two waits of a
 *   device exchange (write, then read); 0 only tests whether each operation
 *   has completed, 0xFFFFFFFF waits without limit. The stub pipe ignores it.
 * - `overrideHeader` (in): non-zero replaces `ApiVersion`, `IccCommand` and
 *   `BufferLength` of the built request with the three values below. The
 *   number of bytes sent stays the built size, and the response must then
 *   repeat `overrideCommand`. IccHeciGetClockEnablesMask(),
 *   IccHeciGetDebugData() and IccHeciEndOfPostCmd() have no override.
 * - `overrideApiVersion`, `overrideCommand`, `overrideBufferLength` (in): the
 *   values written when `overrideHeader` is non-zero; ignored otherwise.
 * - `iccStatus` (out): the `IccStatus` of the response, the firmware's
 *   verdict: 0 accepted, anything else refused.
 *
 * <b>Statuses</b>, in the order in which a call meets them:
 * - #IccLibNullParameter: `iccStatus` or another pointer that the command uses
 *   is null. Nothing is sent and nothing is written.
 * - #IccLibBufferTooSmall: the caller's list or block would make the request
 *   longer than #IccMessageBufferSize. Nothing is sent and nothing is written.
 * - A transport status (#IccLibSendError, #IccLibReceiveError, #IccLibError,
 *   #IccLibInvalidResponseSize for an answer longer than 2048 bytes): returned
 *   unchanged; no out-parameter is written.
 * - #IccLibInvalidResponseSize, #IccLibResponseMismatch: the response failed
 *   the command's size or echo check. `iccStatus` is written only when the
 *   check that failed comes after it was copied (each command says which).
 * - #IccLibSuccess: the response passed. A non-zero `iccStatus` is the
 *   firmware's refusal; the other out-parameters are then left as the caller
 *   set them, unless the command says otherwise.
 *
 * <b>Time limits</b>: on a device channel a command returns within two waits
 * of `timeoutMs` (IccHeciGetClockRangeDefinitionRecordCmd(): of 5000 ms),
 * plus as long again while stale messages are discarded, should any be
 * waiting, plus the time to end the operations cut short (see
 * HeciSendAndReceiveWin()). On the stub pipe a command blocks until the peer
 * acts: the pipe is read and written synchronously.
 *
 * <b>After #IccLibSendError or #IccLibReceiveError on a device channel, close it
 * and open a new one.</b> The protocol ties an answer to its request only by
 * their order. An answer already waiting before a request is written cannot be
 * its answer: the exchange discards it and traces it. But an answer that comes
 * late, after the next request was written, cannot be told from the real one,
 * and every later call would get the answer to the call before.
 *
 * <b>No-response commands</b>: IccHeciSetClockEnablesCmd(),
 * IccHeciLockIccRegistersSetCmd() and IccHeciWriteRegistersCmd() take a flag
 * (`noResponse`, `lockFlags`) that is also written into the request. Its whole
 * value 1 sends the request and awaits no answer (no read is posted). Any
 * other value awaits an answer; if the flag's bit 0 is set (3, 5, ...) that
 * answer is received but not examined. Whenever no answer is examined the call
 * returns #IccLibSuccess with `iccStatus` 0, except IccHeciWriteRegistersCmd(),
 * which sets `iccStatus` to 14 and `writeResult` to 0.
 *
 * <b>Threads</b>: calls on different handles may run at once on any threads;
 * one handle carries one exchange at a time (each command's "Thread safety"
 * paragraph, and @ref threads).
 * @{
 */

/**
 * @brief Reads the clock controller's profile (command 4).
 *
 * The request is the header alone. A response with `IccStatus` 0 must be
 * exactly 24 bytes; its bytes 20 to 22 fill the four profile out-parameters,
 * which the library passes on without interpreting them.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[out] profileByte   response byte 20, whole.
 * @param[out] profile       bits 0-3 of response byte 21: the current profile, 0 to 15.
 * @param[out] profileFlag   bit 7 of response byte 21, as 0 or 1.
 * @param[out] profileNibble bits 0-3 of response byte 22, 0 to 15.
 * @param[out] iccStatus     the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter (any pointer null); a transport
 * status; #IccLibInvalidResponseSize (under 20 bytes; or `IccStatus` 0 and not
 * 24 bytes, with `iccStatus` written); #IccLibResponseMismatch. The four profile
 * fields are written only on success with `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t* profileByte, uint8_t* profile, uint8_t* profileFlag, uint8_t* profileNibble,
    uint32_t* iccStatus);

/**
 * @brief Selects a profile of the clock controller (command 5).
 *
 * The request is 24 bytes: the header and the profile in bits 0-3 of byte 20.
 * The response must be the header alone, exactly 20 bytes, whatever its
 * `IccStatus`.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  profile   the profile to select; only bits 0-3 are sent.
 * @param[out] iccStatus the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (not exactly 20 bytes); #IccLibResponseMismatch.
 * `iccStatus` is written only on success.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciSetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t profile, uint32_t* iccStatus);

/**
 * @brief Sets the clock enables (command 3), with or without awaiting a
 * response.
 *
 * The request is 32 bytes: the header, `enablesWord1` at offset 20,
 * `enablesWord2` at 24 and a flags word at 28 whose bit 0 is bit 0 of
 * `noResponse`. An examined response must be the header alone, exactly 20
 * bytes.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  enablesWord1 first clock-enable word, sent unchanged.
 * @param[in]  enablesWord2 second clock-enable word, sent unchanged.
 * @param[in]  noResponse   exactly 1: send only and await no response. Any
 *             other value awaits one; with bit 0 set it is not examined.
 * @param[out] iccStatus    the firmware's verdict; 0 when no response is
 *             examined.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (not exactly 20 bytes); #IccLibResponseMismatch.
 * `iccStatus` is written only on success.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciSetClockEnablesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t enablesWord1, uint32_t enablesWord2, uint32_t noResponse, uint32_t* iccStatus);

/**
 * @brief Reads the two clock-enable mask words (command 12). No header
 * override.
 *
 * The request is 24 bytes: the header and `queryByte` at offset 20. A
 * response with `IccStatus` 0 must be exactly 28 bytes.
 * @param[in]  useStub,handle,timeoutMs The common parameters (see @ref commands).
 * @param[in]  queryByte request byte 20, sent unchanged.
 * @param[out] maskWord1 the response's u32 at offset 20.
 * @param[out] maskWord2 the response's u32 at offset 24.
 * @param[out] iccStatus the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or `IccStatus` 0 and not 28
 * bytes, with `iccStatus` written); #IccLibResponseMismatch. The mask words
 * are written only on success with `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockEnablesMask(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t queryByte,
    uint32_t* maskWord1, uint32_t* maskWord2, uint32_t* iccStatus);

/**
 * @brief Reads the register lock list (command 2, action "get").
 *
 * A lock list is a u32 head word whose bits 0-15 count its entries (bits
 * 16-31 are carried unchanged), then that many 4-byte entries; it is moved
 * whole, head word included. The response (20 to 252 bytes) carries the list
 * at offset 24. The list is copied whatever the firmware's status.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[out] lockList  buffer of at least #IccRegisterLockListMaxSize (228)
 *             bytes; receives count * 4 + 4 bytes.
 * @param[out] iccStatus the firmware's verdict.
 * @return #IccLibSuccess (list copied, `iccStatus` may be non-zero);
 * #IccLibNullParameter; a transport status; #IccLibInvalidResponseSize (under
 * 20 or over 252 bytes; or, with `iccStatus` written, under 28 bytes or a list
 * that runs past the response); #IccLibResponseMismatch.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciLockIccRegistersGetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* lockList, uint32_t* iccStatus);

/**
 * @brief Sends a register lock list (command 2, action "set"), with or
 * without awaiting a response.
 *
 * The request is the header, the action byte 0, the low 8 bits of `lockFlags`
 * at offset 21, two zero bytes and the list at offset 24 (count * 4 + 28
 * bytes). An examined response must hold at least the header; with
 * `IccStatus` 0 or 27 it must be exactly 24 bytes. Its `IccCommand` is not
 * compared with the request's.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  lockFlags exactly 1: send only and await no response. Any other
 *             value awaits one; with bit 0 set it is not examined. The low 8
 *             bits go to the firmware.
 * @param[in]  lockList  the list to send (head word and entries, as for
 *             IccHeciLockIccRegistersGetCmd()); count * 4 + 4 bytes are read.
 * @param[out] iccStatus the firmware's verdict; 0 when no response is examined.
 * @return #IccLibSuccess; #IccLibNullParameter; #IccLibBufferTooSmall (more
 * than 505 entries; nothing sent); a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or, with `iccStatus` written,
 * status 0 or 27 and not 24 bytes).
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciLockIccRegistersSetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t lockFlags, const void* lockList, uint32_t* iccStatus);

/**
 * @brief Reads the clock capabilities (command 6): three values of a 12-byte
 * response body, passed on without interpretation.
 *
 * The request is the header alone. A response with `IccStatus` 0 must be
 * exactly 32 bytes.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[out] capabilityPair response bytes 20-23 as one little-endian word:
 *             two 16-bit values, the one at offset 20 in bits 0-15 and the one
 *             at offset 22 in bits 16-31.
 * @param[out] capabilityBits bits 0-1 of response byte 24 (0 to 3).
 * @param[out] capabilityWord the response's u32 at offset 28.
 * @param[out] iccStatus      the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or `IccStatus` 0 and not 32
 * bytes, with `iccStatus` written); #IccLibResponseMismatch. The three values
 * are written only on success with `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockCapabilitiesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t* capabilityPair, uint8_t* capabilityBits, uint32_t* capabilityWord,
    uint32_t* iccStatus);

/**
 * @brief Reads a clock range definition record (command 7): 64 bytes, passed
 * on whole.
 *
 * The request is 24 bytes: the header and the two selectors at offsets 20 and
 * 21. A response with `IccStatus` 0 must be exactly 84 bytes.
 * Always waits up to 5000 ms for each step of the exchange, whatever
 * `timeoutMs` says.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands); `timeoutMs` is ignored.
 * @param[in]  firstSelector  request byte 20.
 * @param[in]  secondSelector request byte 21.
 * @param[out] rangeDefinitionRecord buffer of #IccRangeDefinitionRecordSize
 *             (64) bytes; receives response bytes 20-83.
 * @param[out] iccStatus      the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or `IccStatus` 0 and not 84
 * bytes, with `iccStatus` written); #IccLibResponseMismatch. The record is
 * written only on success with `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most
 * 17000 ms (two waits of 5000 ms, stale messages discarded for as long again,
 * operations cut short ended), whatever `timeoutMs` says; on the stub pipe
 * until the peer acts, with no bound of its own. Sink: on the calling thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockRangeDefinitionRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, uint8_t* rangeDefinitionRecord,
    uint32_t* iccStatus);

/**
 * @brief Reads a record chosen by two selectors (command 8).
 *
 * Records and register blocks are length-prefixed blocks: bits 0-10 of the
 * little-endian leading u32, BlockLength, give the length of the whole block
 * in bytes, leading word included; bits 11-31 are carried unchanged. A
 * response with `IccStatus` 0 is either the header alone (no record: a zero
 * leading word is written to `record`) or the header and a block at offset
 * 20, exactly 20 + BlockLength bytes.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  firstSelector  request byte 20.
 * @param[in]  secondSelector request byte 21.
 * @param[out] record         receives the block, BlockLength bytes (4 zero
 *             bytes when there is no record).
 * @param[in]  recordCapacity bytes available at `record`.
 * @param[out] iccStatus      the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or, with `iccStatus` written,
 * a size other than 20 or 20 + BlockLength); #IccLibResponseMismatch;
 * #IccLibBufferTooSmall (with `iccStatus` written: BlockLength, or 4 for no
 * record, above `recordCapacity`). `record` is written only on success with
 * `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, void* record, uint32_t recordCapacity,
    uint32_t* iccStatus);

/**
 * @brief Writes a UOB record (command 11) and hands back the firmware's 16-bit
 * result.
 *
 * The request is the header, four zero bytes and the record at offset 24
 * (24 + BlockLength bytes; blocks as for IccHeciGetRecordCmd()). The response
 * must be exactly 24 bytes whatever its `IccStatus`; its u16 at offset 20 is
 * the result.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  record      the block to send; BlockLength bytes are read.
 * @param[out] writeResult set to 0 once the exchange succeeded, then to the
 *             response's u16 at offset 20 when the response passes.
 * @param[out] iccStatus   the firmware's verdict.
 * @return #IccLibSuccess (both out-parameters written, whatever the firmware's
 * status); #IccLibNullParameter; #IccLibBufferTooSmall (BlockLength above 2024;
 * nothing sent); a transport status; #IccLibInvalidResponseSize (not 24 bytes);
 * #IccLibResponseMismatch. `iccStatus` is written only on success.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciWriteUOBRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    const void* record, uint16_t* writeResult, uint32_t* iccStatus);

/**
 * @brief Reads registers (command 9): sends a register block and copies the
 * block of the response back into the same buffer.
 *
 * The request is the header, `readOption` at offset 20, three zero bytes and
 * the block at offset 24 (24 + BlockLength bytes; blocks as for
 * IccHeciGetRecordCmd()). A response with `IccStatus` 0 carries its own block at
 * offset 24 and must be exactly 24 + that block's BlockLength bytes.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in,out] registerBlock the block to send (BlockLength bytes are read);
 *             on success with `iccStatus` 0, overwritten with the response's block.
 * @param[in]  blockCapacity bytes available at `registerBlock` for the block
 *             returned.
 * @param[in]  readOption    request byte 20.
 * @param[out] iccStatus     the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; #IccLibBufferTooSmall (block
 * sent longer than 2024 bytes, nothing sent; or, with `iccStatus` written,
 * block returned longer than `blockCapacity`); a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or, with `iccStatus` written, not
 * 24 + BlockLength); #IccLibResponseMismatch.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciReadRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* registerBlock, uint32_t blockCapacity, uint8_t readOption, uint32_t* iccStatus);

/**
 * @brief Writes registers (command 10), with or without awaiting a response,
 * and hands back the firmware's 16-bit result.
 *
 * The request is the header, a zero byte, a zero byte, the low byte of
 * `noResponse` at offset 22, a zero byte and the block at offset 24 (blocks as
 * for IccHeciGetRecordCmd()). An examined response must be exactly 24 bytes
 * whatever its `IccStatus`; its u16 at offset 20 is the result.
 * @param[in] useStub,handle,timeoutMs,overrideHeader,overrideApiVersion,overrideCommand,overrideBufferLength
 *            The common parameters (see @ref commands).
 * @param[in]  noResponse    exactly 1: send only and await no response. Any
 *             other value awaits one; with bit 0 set it is not examined.
 * @param[in]  registerBlock the block to send; BlockLength bytes are read.
 * @param[out] writeResult   set to 0 once the exchange succeeded, then to the
 *             response's u16 at offset 20 when a response passes.
 * @param[out] iccStatus     the firmware's verdict; 14 when no response is
 *             examined (the library's own value, not the firmware's).
 * @return #IccLibSuccess; #IccLibNullParameter; #IccLibBufferTooSmall
 * (BlockLength above 2024; nothing sent); a transport status;
 * #IccLibInvalidResponseSize (not 24 bytes); #IccLibResponseMismatch.
 * `iccStatus` is written only on success.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciWriteRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t noResponse, const void* registerBlock, uint16_t* writeResult,
    uint32_t* iccStatus);

/**
 * @brief Reads the clock controller's 16 bytes of debug data (command 13). No
 * header override.
 *
 * The request is the header alone. A response with `IccStatus` 0 must be
 * exactly 56 bytes; bytes 20-35 are the debug data, passed on whole.
 * @param[in]  useStub,handle,timeoutMs The common parameters (see @ref commands).
 * @param[out] debugData buffer of #IccDebugDataSize (16) bytes.
 * @param[out] iccStatus the firmware's verdict.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status;
 * #IccLibInvalidResponseSize (under 20 bytes; or `IccStatus` 0 and not 56
 * bytes, with `iccStatus` written); #IccLibResponseMismatch. `debugData` is
 * written only on success with `iccStatus` 0.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetDebugData(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t* debugData,
    uint32_t* iccStatus);

/**
 * @brief Tells the firmware that POST has ended, and hands back one byte of
 * its answer. No ICC header, no header override, no `iccStatus`.
 *
 * The request is the four bytes FF 0C 00 00. The answer must be exactly 8
 * bytes with 0x8C in byte 1; judging its byte 3 is the caller's affair.
 * @param[in]  useStub,handle,timeoutMs The common parameters (see @ref commands).
 * @param[out] endOfPostResult byte 3 of the answer.
 * @return #IccLibSuccess; #IccLibNullParameter; a transport status
 * (#IccLibInvalidResponseSize for an answer longer than 8 bytes);
 * #IccLibInvalidResponseSize (shorter than 8 bytes); #IccLibResponseMismatch
 * (byte 1 not 0x8C). `endOfPostResult` is written only on success.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_STDCALL IccHeciEndOfPostCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t* endOfPostResult);

/** @} */

/* ---- Transport -------------------------------------------------------- */

/**
 * @defgroup transport Transport
 * @brief Channels, the raw exchange, and the device-level functions.
 *
 * A channel is either the stub pipe, served by a peer program in the
 * firmware's place, or the HECI device connected to one firmware client. The
 * caller owns every handle from the open that creates it to
 * HeciChannelClose(); the library keeps no record of channels.
 *
 * The device-level functions (HeciOpenHandle() to HeciClose()) stand for one
 * operating-system operation each: they return 0xFF on success and 0 on
 * failure, store the system's error code in `lastWinAPIError` on failure only
 * (it is left untouched on success), check no pointer and print nothing.
 * They have no time limit of their own: each returns when the system's call
 * returns. They may be called from several threads at once.
 *
 * @mscfile stub_pipe.msc "The stub pipe: open, then one exchange"
 * @mscfile device_exchange.msc "One device exchange, and an exchange whose read wait runs out"
 * @mscfile stale_answer.msc "An answer already waiting before the request is written is discarded"
 * @{
 */

/**
 * @brief Opens the stub pipe "\\.\pipe\heci" (on Linux: the socket
 * $XDG_RUNTIME_DIR/heci, or /tmp/heci) in message read mode.
 *
 * Opens the pipe; when every instance is busy, waits up to 1000 ms for a free
 * one and tries again, for as long as each wait succeeds. Prints "Could not
 * open pipe." or "SetNamedPipeHandleState failed." at every trace level when
 * it fails.
 * @param[out] handle receives the pipe handle; INVALID_HANDLE_VALUE after a
 *             failed open.
 * @return #IccLibSuccess; #IccLibPipeOpenError (no peer serves the pipe, or
 * another error than busy; at once, without waiting); #IccLibPipeWaitError (a
 * 1000 ms wait for a free instance failed); #IccLibError (the read mode could
 * not be set: `handle` holds the open pipe, which the caller closes).
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: a new channel. Sink setter:
 * at once. Blocks: not at all when no peer serves the pipe; while every
 * instance is busy, up to 1000 ms for each wait, again after each wait that
 * finds one free, with no total bound. Sink: on the calling thread.
 */
ICC_API IccLibStatus ICC_STDCALL HeciChannelOpenStub(HANDLE* handle);

/**
 * @brief One raw exchange: sends a message and receives one, on the stub pipe
 * (`useStub` non-zero) or on a device channel (`useStub` 0).
 *
 * Checks no argument and prints nothing itself; the path it takes traces the
 * exchange. On the stub pipe the write and the read block until the peer acts
 * and `timeoutMs` is ignored; a message longer than `*respSize` is taken off
 * the pipe whole and reported as #IccLibInvalidResponseSize. On a device
 * channel, see HeciSendAndReceiveWin().
 * @param[in]     useStub  non-zero: stub pipe; 0: device.
 * @param[in]     handle   the channel.
 * @param[in]     timeoutMs milliseconds, for each wait of the device path.
 * @param[in]     request  the message to send.
 * @param[in,out] reqSize  in: bytes of `request` to send; out, once the write
 *                completed: bytes written.
 * @param[out]    response buffer for the answer, or NULL to send only
 *                (nothing is read, `respSize` is neither read nor written).
 * @param[in,out] respSize in: capacity of `response` in bytes; out, on
 *                success: bytes received. The stub path also writes it after
 *                a failed read (the count that the read left).
 * @return #IccLibSuccess; #IccLibSendError; #IccLibReceiveError;
 * #IccLibInvalidResponseSize (answer longer than `*respSize`; `*respSize` is
 * kept); on a device channel also #IccLibError (the read could not be posted)
 * and #IccLibBufferTooSmall (a request of more than 4096 bytes, not sent).
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once; each trace text goes whole to
 * the sink in force when it is made. Blocks: on a device channel at most 3
 * times `timeoutMs` and 2000 ms (two waits, stale messages discarded for as
 * long again, operations cut short ended) (0xFFFFFFFF: no limit); on the stub
 * pipe until the peer acts, with no bound of its own. Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_CDECL HeciSendAndReceive(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
    uint32_t* reqSize, uint8_t* response, uint32_t* respSize);

/**
 * @brief One exchange on a device channel opened for overlapped I/O and
 * connected (HeciChannelOpen()).
 *
 * Posts a read of up to 4096 bytes into a buffer of its own, writes the
 * request from a copy of its own (so a request is at most 4096 bytes; the
 * driver never reads the caller's memory), waits up to `timeoutMs` for the
 * write and then up to `timeoutMs` for the read, and copies the answer into
 * `response` if it fits. An answer longer than 4096 bytes fits no caller's
 * buffer: its read has ended, and it is #IccLibInvalidResponseSize like any
 * answer longer than `*respSize`. A message already waiting before the
 * request is written, of any length, is discarded (traced at level 1 and 2,
 * with at most its first 4096 bytes) and the read posted again, for up to
 * `timeoutMs` from the first such message; where the driver keeps the rest
 * of a message longer than 4096 bytes, that rest is discarded in the same
 * way. On every failure each operation still under way (the write,
 * the read) is cancelled and its end awaited, for up to 1000 ms each; one
 * that has not ended even then (the cancel failed) keeps the library's
 * buffers and events until it does, and HeciChannelClose() lets them go.
 * Returns within two waits of `timeoutMs`, plus up to `timeoutMs` of
 * discarding when stale messages are waiting, plus up to 2000 ms to end the
 * operations cut short.
 *
 * After #IccLibSendError or #IccLibReceiveError, close the channel and open a
 * new one: an answer that comes late would be taken for the next request's.
 * @param[in]     handle   the device channel.
 * @param[in]     timeoutMs milliseconds, the limit of each of the two waits;
 *                0 only tests for completion, 0xFFFFFFFF waits without limit.
 * @param[in]     request  the message to send.
 * @param[in,out] reqSize  in: bytes to send; out, once the write completed:
 *                bytes written.
 * @param[out]    response buffer for the answer, or NULL to send only (no read
 *                is posted).
 * @param[in,out] respSize in: capacity of `response`; out, on success only:
 *                bytes received.
 * @return #IccLibSuccess; #IccLibBufferTooSmall (`*reqSize` above 4096:
 * nothing is posted or sent, `reqSize` is kept); #IccLibError (the read could
 * not be posted, stale messages kept coming for `timeoutMs`, or 32 device
 * exchanges are under way at once already);
 * #IccLibSendError (write not started, not completed in time, or failed; or,
 * with `response` NULL, 32 device exchanges under way at once already);
 * #IccLibReceiveError (read not completed in time, or failed);
 * #IccLibInvalidResponseSize (more bytes than `*respSize`, or than 4096:
 * `response` and `respSize` kept; the channel is still in step). `response`
 * and `respSize` are written only on success. A failed wait's trace line
 * names the wait's own code: 0x102 (`WAIT_TIMEOUT`) when its time ran out.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once, up to 32 device exchanges
 * (the 33rd fails at once). Same channel: one call at a time, from any
 * thread. Sink setter: at once; each trace text goes whole to the sink in
 * force when it is made. Blocks: at most 3 times `timeoutMs` and 2000 ms
 * (0xFFFFFFFF: no limit). Sink: on the calling thread.
 */
ICC_API IccLibStatus ICC_CDECL HeciSendAndReceiveWin(
    HANDLE handle, uint32_t timeoutMs, const uint8_t* request, uint32_t* reqSize,
    uint8_t* response, uint32_t* respSize);

/**
 * @brief Opens the first present device of the interface class
 * `interfaceGuid` for synchronous I/O.
 *
 * On Linux the interfaces of a class are the sockets in
 * `$XDG_RUNTIME_DIR/heci-devices/{GUID}/`, in the byte order of their names,
 * and the first is the one whose name sorts first. A class with more than 32
 * interfaces enumerates the 32 whose names sort first; the others are
 * passed over.
 * @param[in]  interfaceGuid   the device interface class (the library's own
 *             HECI class is {E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}).
 * @param[out] handle          the opened handle; INVALID_HANDLE_VALUE when the
 *             device was found but could not be opened; untouched when none
 *             was found.
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: a new handle. Sink setter:
 * at once. Blocks: as long as the system's open (Linux: at most 5000 ms for
 * the device's answer). Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                         uint32_t* lastWinAPIError);
/**
 * @brief As HeciOpenHandle(), but the handle is opened for overlapped I/O, as
 * HeciSendAndReceiveWin() needs. HeciChannelOpen() uses it.
 * @param[in]  interfaceGuid   the device interface class.
 * @param[out] handle          as for HeciOpenHandle().
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: a new handle. Sink setter:
 * at once. Blocks: as long as the system's open (Linux: at most 5000 ms for
 * the device's answer). Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciOverlappedOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                                   uint32_t* lastWinAPIError);
/**
 * @brief Opens the device exactly as HeciOpenHandle() does.
 * @param[in]  interfaceGuid   the device interface class.
 * @param[out] handle          as for HeciOpenHandle().
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: a new handle. Sink setter:
 * at once. Blocks: as long as the system's open (Linux: at most 5000 ms for
 * the device's answer). Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciOpenFixedAddressHandle(GUID interfaceGuid, HANDLE* handle,
                                                     uint32_t* lastWinAPIError);
/**
 * @brief Connects an open device handle to the firmware client `clientGuid`
 * with the driver's connect request (#HeciConnectClientIoctl).
 * @param[in]  handle           an open HECI device handle.
 * @param[in]  clientGuid       the firmware client, sent as the request's 16
 *             bytes of input.
 * @param[out] clientProperties 8 bytes that the driver fills on success; the
 *             library does not read them.
 * @param[out] lastWinAPIError  the system's error code, on failure only.
 * @return 0xFF when the handle now carries messages to and from the client;
 * 0 on failure.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once. Blocks: as long as the
 * driver's connect request (Linux: at most 5000 ms for its answer). Sink:
 * never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciConnectClient(HANDLE handle, GUID clientGuid,
                                            void* clientProperties /* 8 bytes */,
                                            uint32_t* lastWinAPIError);
/**
 * @brief A device control request on `handle`, synchronous (no overlapped
 * record), with the arguments passed as given.
 * @param[in]  handle          an open device handle.
 * @param[in]  ioControlCode   the control code.
 * @param[in]  inBuffer        input bytes.
 * @param[in]  inBufferSize    bytes of input.
 * @param[out] outBuffer       output buffer.
 * @param[in]  outBufferSize   capacity of the output buffer.
 * @param[out] bytesReturned   bytes of output returned.
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once. Blocks: as long as the
 * driver's request (Linux: at most 5000 ms for its answer). Sink: never
 * called.
 */
ICC_API BOOLEAN ICC_CDECL HeciIoCtl(HANDLE handle, uint32_t ioControlCode, void* inBuffer,
                                    uint32_t inBufferSize, void* outBuffer,
                                    uint32_t outBufferSize, uint32_t* bytesReturned,
                                    uint32_t* lastWinAPIError);
/**
 * @brief Writes one message to `handle`, synchronously (no overlapped record).
 * @param[in]  handle          an open, connected handle.
 * @param[in]  buffer          the bytes to write.
 * @param[in]  bytesToWrite    their number.
 * @param[out] bytesWritten    bytes written.
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once. Blocks: until the system has
 * taken the message, with no bound of its own. Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciWrite(HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                                    uint32_t* bytesWritten, uint32_t* lastWinAPIError);
/**
 * @brief Reads one message from `handle`, synchronously (no overlapped
 * record): blocks until a message comes.
 * @param[in]  handle          an open, connected handle.
 * @param[out] buffer          receives the message.
 * @param[in]  bytesToRead     capacity of `buffer`.
 * @param[out] bytesRead       bytes read.
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: one call at a
 * time, from any thread. Sink setter: at once. Blocks: until a message comes,
 * with no bound of its own. Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciRead(HANDLE handle, void* buffer, uint32_t bytesToRead,
                                   uint32_t* bytesRead, uint32_t* lastWinAPIError);
/**
 * @brief Closes a handle.
 * @param[in]  handle          the handle to close.
 * @param[out] lastWinAPIError the system's error code, on failure only.
 * @return 0xFF on success, 0 on failure.
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: once no other
 * call on the handle is under way, and none after it. Sink setter: at once.
 * Blocks: as long as the system's close. Sink: never called.
 */
ICC_API BOOLEAN ICC_CDECL HeciClose(HANDLE handle, uint32_t* lastWinAPIError);

/**
 * @brief Opens the HECI device for overlapped I/O and connects it to the
 * firmware client `clientGuid`: a device channel ready for the commands.
 *
 * The system's error code reaches the caller only through the trace, at level
 * 2: "Failed to open HECI device [0x...]" or "Failed to connect [0x...]".
 * @param[out] handle     receives the device handle. After a failed connect
 *             it holds the open, unconnected handle, which the caller closes
 *             with HeciChannelClose(); after a failed open, as
 *             HeciOverlappedOpenHandle() leaves it.
 * @param[in]  clientGuid the firmware client (not checked for NULL).
 * @return #IccLibSuccess; #IccLibError when the device cannot be found or
 * opened, or the driver refuses the connect.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: a new channel. Sink setter:
 * at once. Blocks: as long as the system's open and the driver's connect
 * request (Linux: at most 5000 ms for each answer). Sink: on the calling
 * thread.
 */
ICC_API IccLibStatus ICC_CDECL HeciChannelOpen(HANDLE* handle, const GUID* clientGuid);
/**
 * @brief Closes a device or stub pipe handle.
 * @param[in] handle the channel.
 * @return #IccLibSuccess; #IccLibError when the system cannot close it ("Failed
 * to close HECI device [0x...]" at trace level 2).
 * @par Thread safety
 * MT-Unsafe race:handle. Other channels: at once. Same channel: once no other
 * call on the handle is under way, and none after it. Sink setter: at once.
 * Blocks: as long as the system's close; it waits for no operation. Sink: on
 * the calling thread.
 */
ICC_API IccLibStatus ICC_CDECL HeciChannelClose(HANDLE handle);

/** @} */

/* ---- Library information ---------------------------------------------- */

/**
 * @defgroup info Library information
 * @brief The library's version, and the names of its statuses.
 * @{
 */

/* ICCHECI_VERSION_MAJOR, _MINOR, _PATCH, ICCHECI_VERSION_STRING and the packed
 * ICCHECI_VERSION: written by the build from the project's version, and
 * installed beside this header. */
#include "iccheci_version.h"

/**
 * @brief The version of the library loaded at run time, as
 * #ICCHECI_VERSION_STRING was when it was built.
 * @return a string in static storage; never NULL. Safe from any thread.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: at once. Sink setter: at
 * once. Blocks: never. Sink: never called.
 */
ICC_API const char* ICC_CDECL IccGetLibraryVersion(void);
/**
 * @brief The name of an #IccLibStatus value, for messages.
 * @param[in] status any value.
 * @return "IccLibResponseMismatch" and so on; "unknown" for a value that is no
 * status. A string in static storage, never NULL. Safe from any thread.
 * @par Thread safety
 * MT-Safe. Other channels: at once. Same channel: at once. Sink setter: at
 * once. Blocks: never. Sink: never called.
 */
ICC_API const char* ICC_CDECL IccLibStatusName(IccLibStatus status);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ICCHECI_H */
