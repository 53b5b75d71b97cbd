#include "plugin/output/OutputStream.h"

thread_local TextOut* current_stream = nullptr;
