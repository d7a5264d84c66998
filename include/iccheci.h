/*
 * iccheci: client library for the clock controller (ICC) of the platform
 * firmware, reached over a HECI device or over the local stub pipe.
 *
 * Plain C interface, usable from C and C++. On 32-bit Windows the command
 * exports, IccSetVerboseLevel and HeciChannelOpenStub use the stdcall
 * convention and are exported under their decorated names
 * (_IccHeciGetProfileCmd@48); every other export is cdecl under its plain
 * name. On Linux the same functions are ordinary C functions.
 */
#ifndef ICCHECI_H
#define ICCHECI_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#define ICC_STDCALL __stdcall
#define ICC_CDECL __cdecl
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
typedef void* HANDLE;
typedef unsigned char BOOLEAN;
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#endif
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library statuses ------------------------------------------------ */

typedef uint32_t IccLibStatus;

#define IccLibSuccess             ((IccLibStatus)0x00000000u)
#define IccLibError               ((IccLibStatus)0x20000000u)
#define IccLibPipeOpenError       ((IccLibStatus)0x20000001u)
#define IccLibPipeWaitError       ((IccLibStatus)0x20000002u)
#define IccLibResponseMismatch    ((IccLibStatus)0x20000003u)
#define IccLibInvalidResponseSize ((IccLibStatus)0x20000004u)
#define IccLibReceiveError        ((IccLibStatus)0x20000005u)
#define IccLibSendError           ((IccLibStatus)0x20000006u)
#define IccLibBufferTooSmall      ((IccLibStatus)0x20000007u)
#define IccLibNullParameter       ((IccLibStatus)0x20000008u)

/* ---- Wire format ----------------------------------------------------- */

/* Every ICC message starts with this header: five little-endian u32 fields. */
typedef struct IccMessageHeader {
    uint32_t ApiVersion;
    uint32_t IccCommand;
    uint32_t IccStatus;
    uint32_t BufferLength; /* bytes after the header */
    uint32_t Reserved;
} IccMessageHeader;

#define IccApiVersion        0x00030000u
#define IccMessageHeaderSize 20u
#define IccMessageBufferSize 2048u

/* Command codes carried in IccCommand. */
#define IccCmdLockIccRegisters              2u
#define IccCmdSetClockEnables               3u
#define IccCmdGetProfile                    4u
#define IccCmdSetProfile                    5u
#define IccCmdGetClockCapabilities          6u
#define IccCmdGetClockRangeDefinitionRecord 7u
#define IccCmdGetRecord                     8u
#define IccCmdReadRegisters                 9u
#define IccCmdWriteRegisters                10u
#define IccCmdWriteUobRecord                11u
#define IccCmdGetClockEnablesMask           12u
#define IccCmdGetDebugData                  13u

/* Sizes of the fixed records handed back by some commands. */
#define IccRangeDefinitionRecordSize 64u
#define IccDebugDataSize             16u
/* The register lock list buffer of IccHeciLockIccRegistersGetCmd must hold this many bytes. */
#define IccRegisterLockListMaxSize   228u

/* Control code of the driver's connect request. */
#define HeciConnectClientIoctl 0x8000E004u

/* ---- Command layer ---------------------------------------------------- */

/* Every command takes useStub, a channel handle and timeoutMs, and sends one
 * request through HeciSendAndReceive. After IccLibSendError or
 * IccLibReceiveError on a device channel, close the channel and open a new
 * one: a late answer to the failed command would otherwise be taken as the
 * answer to a later one (see HeciSendAndReceive). */

/* Sets the trace level: 0 silent, 1 hex dumps, 2 dumps and transport steps. */
ICC_API IccLibStatus ICC_STDCALL IccSetVerboseLevel(uint8_t level);

/* Receives the library's trace text: one call per line or per dump, with the
 * exact bytes that would otherwise go to standard output (not NUL-terminated). */
typedef void (ICC_CDECL *IccTraceSink)(void* context, const char* text, uint32_t length);

/* Sends every trace text to sink(context, ...) instead of standard output;
 * sink NULL restores standard output. */
ICC_API void ICC_CDECL IccSetTraceSink(IccTraceSink sink, void* context);

ICC_API IccLibStatus ICC_STDCALL IccHeciGetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t* profileByte, uint8_t* profile, uint8_t* profileFlag, uint8_t* profileNibble,
    uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciSetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t profile, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciSetClockEnablesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t enablesWord1, uint32_t enablesWord2, uint32_t noResponse, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockEnablesMask(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t queryByte,
    uint32_t* maskWord1, uint32_t* maskWord2, uint32_t* iccStatus);

/* lockList: u32 head word (bits 0-15 entry count) then count u32 entries. */
ICC_API IccLibStatus ICC_STDCALL IccHeciLockIccRegistersGetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* lockList, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciLockIccRegistersSetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t lockFlags, const void* lockList, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockCapabilitiesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t* capabilityPair, uint8_t* capabilityBits, uint32_t* capabilityWord,
    uint32_t* iccStatus);

/* Always waits up to 5000 ms for the answer, whatever timeoutMs says. */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetClockRangeDefinitionRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, uint8_t* rangeDefinitionRecord,
    uint32_t* iccStatus);

/* Blocks: a u32 leading word whose bits 0-10 give the whole block's length. */
ICC_API IccLibStatus ICC_STDCALL IccHeciGetRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, void* record, uint32_t recordCapacity,
    uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciWriteUOBRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    const void* record, uint16_t* writeResult, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciReadRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* registerBlock, uint32_t blockCapacity, uint8_t readOption, uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciWriteRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t noResponse, const void* registerBlock, uint16_t* writeResult,
    uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciGetDebugData(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t* debugData,
    uint32_t* iccStatus);

ICC_API IccLibStatus ICC_STDCALL IccHeciEndOfPostCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, uint8_t* endOfPostResult);

/* ---- Transport -------------------------------------------------------- */

/* Opens the stub pipe "\\.\pipe\heci" (on Linux: the socket $XDG_RUNTIME_DIR/heci, or /tmp/heci). */
ICC_API IccLibStatus ICC_STDCALL HeciChannelOpenStub(HANDLE* handle);

/* One exchange: useStub non-zero takes the stub pipe, zero the device. A null
 * response sends only. reqSize and respSize are in/out byte counts.
 *
 * Device channels: a message already waiting before the request is written is
 * an answer to an earlier call and is discarded (and traced). An answer that
 * comes after the next request was written cannot be told from that request's
 * answer. So after IccLibSendError or IccLibReceiveError on a device channel,
 * from any command or exchange, close the channel and open a new one. */
ICC_API IccLibStatus ICC_CDECL HeciSendAndReceive(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
    uint32_t* reqSize, uint8_t* response, uint32_t* respSize);

ICC_API IccLibStatus ICC_CDECL HeciSendAndReceiveWin(
    HANDLE handle, uint32_t timeoutMs, const uint8_t* request, uint32_t* reqSize,
    uint8_t* response, uint32_t* respSize);

/* Device-level functions: 0xFF on success, 0 on failure with the operating
 * system's error code in lastWinAPIError (untouched on success). */
ICC_API BOOLEAN ICC_CDECL HeciOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                         uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciOverlappedOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                                   uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciOpenFixedAddressHandle(GUID interfaceGuid, HANDLE* handle,
                                                     uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciConnectClient(HANDLE handle, GUID clientGuid,
                                            void* clientProperties /* 8 bytes */,
                                            uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciIoCtl(HANDLE handle, uint32_t ioControlCode, void* inBuffer,
                                    uint32_t inBufferSize, void* outBuffer,
                                    uint32_t outBufferSize, uint32_t* bytesReturned,
                                    uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciWrite(HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                                    uint32_t* bytesWritten, uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciRead(HANDLE handle, void* buffer, uint32_t bytesToRead,
                                   uint32_t* bytesRead, uint32_t* lastWinAPIError);
ICC_API BOOLEAN ICC_CDECL HeciClose(HANDLE handle, uint32_t* lastWinAPIError);

/* Opens the HECI device and connects it to the firmware client clientGuid. */
ICC_API IccLibStatus ICC_CDECL HeciChannelOpen(HANDLE* handle, const GUID* clientGuid);
/* Closes a device or stub pipe handle. */
ICC_API IccLibStatus ICC_CDECL HeciChannelClose(HANDLE handle);

/* ---- Library information ---------------------------------------------- */

/* The library's version. The build reads its version from these three lines. */
#define ICCHECI_VERSION_MAJOR 0
#define ICCHECI_VERSION_MINOR 1
#define ICCHECI_VERSION_PATCH 0
#define ICCHECI_STRINGIFY_(x) #x
#define ICCHECI_STRINGIFY(x) ICCHECI_STRINGIFY_(x)
/* "MAJOR.MINOR.PATCH" */
#define ICCHECI_VERSION_STRING                                      \
    ICCHECI_STRINGIFY(ICCHECI_VERSION_MAJOR) "."                    \
    ICCHECI_STRINGIFY(ICCHECI_VERSION_MINOR) "."                    \
    ICCHECI_STRINGIFY(ICCHECI_VERSION_PATCH)
/* 0xMMmmpp, for comparisons: ICCHECI_VERSION >= 0x000100 */
#define ICCHECI_VERSION                                             \
    ((ICCHECI_VERSION_MAJOR << 16) | (ICCHECI_VERSION_MINOR << 8) | \
     ICCHECI_VERSION_PATCH)

/* The version of the library loaded at run time, as ICCHECI_VERSION_STRING
 * was when it was built. Static storage; never null. */
ICC_API const char* ICC_CDECL IccGetLibraryVersion(void);
/* The name of an IccLibStatus value ("IccLibResponseMismatch"), "unknown" for
 * any other value. Static storage; never null. */
ICC_API const char* ICC_CDECL IccLibStatusName(IccLibStatus status);

#ifdef __cplusplus
}
#endif

#endif /* ICCHECI_H */
