// Process-wide trace switches of the C layer. Both start at 0 and the
// application never sets them; when enabled, traces go to standard output.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int cvCorvelDebuggingEnable;
extern int cvCorvelDebuggingLevel;

// Categories of cvCorvelDebuggingLevel.
#define CV_TRACE_LINK 0x01
#define CV_TRACE_LINK_PACKETS 0x02
#define CV_TRACE_SERVER 0x04
#define CV_TRACE_MULTICAST 0x08
#define CV_TRACE_DISCOVERY 0x10
#define CV_TRACE_CLIENT_STREAM 0x20
#define CV_TRACE_AUTOROUTE 0x40
#define CV_TRACE_BEACON 0x200
#define CV_TRACE_USB 0x400

// True when tracing is on for the category.
int cvTrace_Enabled(int category);
// Prints one trace line (the format supplies its newline) and flushes, when
// the category is on.
void cvTrace(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
