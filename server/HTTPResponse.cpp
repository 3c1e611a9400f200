// One HTTP answer (see HTTPResponse.h).
#include "server/HTTPResponse.h"

HTTPResponse::HTTPResponse(const char* request) : request_(request ? request : "") {}
