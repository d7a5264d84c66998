// How the Linux platform layer reaches a HECI device.
//
// A device interface of class {GUID} is a SOCK_SEQPACKET socket in
//   <runtime>/heci-devices/{GUID}/<name>
// where <runtime> is $XDG_RUNTIME_DIR, or /tmp when that is unset or empty,
// and {GUID} is written in upper case with braces. Interfaces enumerate in
// the byte order of their names; member 0 is the first. A class with more
// than 32 enumerates the 32 whose names sort first.
//
// Whatever listens on the socket plays the HECI driver and the firmware
// client (a test's fake device, or the simulator). Each packet starts with a
// one-byte type:
//   client -> device  'O' u32 access, u32 share, u32 flags   open request
//   device -> client  'o' u32 error                          0: opened, else the error code
//   client -> device  'I' u32 code, u32 outSize, in bytes    device control request
//   device -> client  'i' u32 error, out bytes               0: done, else the error code
//   client -> device  'W' message                            one written message
//   device -> client  'R' message                            one message for a read
// All integers are little-endian.
#pragma once

#include <cstdint>

namespace icc::devproto {

constexpr char kOpen = 'O';
constexpr char kOpenReply = 'o';
constexpr char kIoctl = 'I';
constexpr char kIoctlReply = 'i';
constexpr char kWrite = 'W';
constexpr char kRead = 'R';

constexpr const char* kDevicesDir = "heci-devices";

}  // namespace icc::devproto
