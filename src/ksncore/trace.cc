// Placeholder until the trace is written.
#include "ksncore/trace.h"
int32_t ApiTrace::isTraceActive() { return 0; }
ApiTrace::ApiTrace(const char* product, const char* component) : product_(product), component_(component) {}
ApiTrace::~ApiTrace() = default;
void ApiTrace::logEntry(int32_t) {}
void ApiTrace::logExit(int32_t, const char*, uint32_t) {}
