#pragma once
// The web server's filter interface as our filter and our filter host use it:
// only the records, callbacks and values they touch. A filter module exports
// GetFilterVersion, HttpFilterProc and TerminateFilter (C linkage); the host
// calls HttpFilterProc once per notification of each request.
#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Longest filter description, its terminator included.
constexpr DWORD SF_MAX_FILTER_DESC_LEN = 257;

// Notifications a filter asks for (flags of HTTP_FILTER_VERSION::dwFlags) and
// the type HttpFilterProc is called with.
enum : DWORD {
  SF_NOTIFY_SECURE_PORT = 0x0001,
  SF_NOTIFY_NONSECURE_PORT = 0x0002,
  SF_NOTIFY_READ_RAW_DATA = 0x0004,
  SF_NOTIFY_PREPROC_HEADERS = 0x0008,
  SF_NOTIFY_URL_MAP = 0x0010,
  SF_NOTIFY_SEND_RESPONSE = 0x0020,
  SF_NOTIFY_END_OF_REQUEST = 0x0040,
  // No preference where the filter stands among the others.
  SF_NOTIFY_ORDER_DEFAULT = 0x0000,
};

// What HttpFilterProc answers.
enum : DWORD {
  // The filter has answered the request itself; nothing more is done for it.
  SF_STATUS_REQ_FINISHED = 1,
  // Go on with the next filter and the request.
  SF_STATUS_REQ_NEXT_NOTIFICATION = 2,
  // The request failed; the host ends it with an error.
  SF_STATUS_REQ_ERROR = 3,
};

// Filled by GetFilterVersion. The version word holds the major number in the
// upper 16 bits and the minor in the lower.
struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  char lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
};

// One request as the filter sees it, with the host's services.
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;
  // The host's own state of the request; the filter does not look into it.
  void* ServerContext;
  // The filter's own state of the request, if it keeps one.
  void* pFilterContext;
  // A server variable of the request ("REMOTE_ADDR", "REQUEST_METHOD", ...).
  // Without a buffer, or with one too small, it stores the size needed
  // (terminator included) in *lpdwSize and answers FALSE; FALSE also when the
  // variable does not exist (*lpdwSize 0 then).
  BOOL (*GetServerVariable)(HTTP_FILTER_CONTEXT* pfc, const char* lpszVariableName, void* lpvBuffer,
                            DWORD* lpdwSize);
  // Writes *lpdwBytes bytes to the client as they are; stores how many were written.
  BOOL (*WriteClient)(HTTP_FILTER_CONTEXT* pfc, const void* Buffer, DWORD* lpdwBytes, DWORD dwReserved);
  // Memory that lives as long as the request; null when none is left.
  void* (*AllocMem)(HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
};

// The URL-map notification: the URL and the file the host mapped it to.
struct HTTP_FILTER_URL_MAP {
  const char* pszURL;
  char* pszPhysicalPath;
  DWORD cbPathBuff;
};

// The filter's exports.
using GetFilterVersion_fn = BOOL (*)(HTTP_FILTER_VERSION* pVer);
using HttpFilterProc_fn = DWORD (*)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification);
using TerminateFilter_fn = BOOL (*)(DWORD dwFlags);
