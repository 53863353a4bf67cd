#include "core/http.h"

#include <curl/curl.h>

namespace core::http {

void global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

} // namespace core::http
