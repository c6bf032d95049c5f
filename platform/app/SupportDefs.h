#pragma once
// Basic platform types and status codes shared by every kit.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef int32 status_t;
typedef uint32 type_code;

// Status codes: 0 is success, every error is negative.
constexpr status_t B_OK = 0;
constexpr status_t B_NO_ERROR = 0;
constexpr status_t B_ERROR = -1;
constexpr status_t B_GENERAL_ERROR_BASE = INT32_MIN;
constexpr status_t B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0;
constexpr status_t B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5;
constexpr status_t B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 6;
constexpr status_t B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7;
constexpr status_t B_BAD_INDEX = B_GENERAL_ERROR_BASE + 9;
constexpr status_t B_TIMED_OUT = B_GENERAL_ERROR_BASE + 10;
constexpr status_t B_CANCELED = B_GENERAL_ERROR_BASE + 11;
constexpr status_t B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 15;
constexpr status_t B_BAD_TYPE = B_GENERAL_ERROR_BASE + 0x1002;
constexpr status_t B_BAD_DATA = B_GENERAL_ERROR_BASE + 0x1003;
// The target of a post is gone (its looper has quit).
constexpr status_t B_BAD_PORT_ID = B_GENERAL_ERROR_BASE + 0x1004;
constexpr status_t B_BAD_HANDLER = B_GENERAL_ERROR_BASE + 0x2004;

// Storage errors.
constexpr status_t B_ENTRY_NOT_FOUND = B_GENERAL_ERROR_BASE + 0x6003;
constexpr status_t B_NOT_A_DIRECTORY = B_GENERAL_ERROR_BASE + 0x6009;
constexpr status_t B_NO_INIT = B_GENERAL_ERROR_BASE + 0x6004;
constexpr status_t B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 0x6008;
constexpr status_t B_FILE_EXISTS = B_GENERAL_ERROR_BASE + 0x6002;
constexpr status_t B_DEVICE_FULL = B_GENERAL_ERROR_BASE + 0x600A;
constexpr status_t B_IO_ERROR = B_GENERAL_ERROR_BASE + 1;

// Field type codes of BMessage.
constexpr type_code B_STRING_TYPE = 0x43535452;  // 'CSTR'
constexpr type_code B_FLOAT_TYPE = 0x464C4F54;   // 'FLOT'
constexpr type_code B_INT32_TYPE = 0x4C4F4E47;   // 'LONG'
constexpr type_code B_INT64_TYPE = 0x4C4C4E47;   // 'LLNG'
constexpr type_code B_BOOL_TYPE = 0x424F4F4C;    // 'BOOL'
constexpr type_code B_RAW_TYPE = 0x52415754;     // 'RAWT'
