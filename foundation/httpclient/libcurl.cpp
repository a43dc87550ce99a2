// libcurl (with the TLS, LDAP, Kerberos, IDN and compression libraries it
// stands on) is loaded on the first HTTP transfer, URL parse or crash report
// instead of at program start: loading and binding its thirty shared
// libraries was a third of the start-up of every command, and most commands
// send nothing. The functions that this program calls are defined here, each
// forwarding to the loaded library; when it cannot be loaded, each fails as
// libcurl does for a missing handle and the error texts say why.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

#define VARNEL_CURL_FUNCTIONS(X) \
  X(curl_global_init)            \
  X(curl_easy_init)              \
  X(curl_easy_setopt)            \
  X(curl_easy_perform)           \
  X(curl_easy_cleanup)           \
  X(curl_easy_getinfo)           \
  X(curl_easy_pause)             \
  X(curl_easy_strerror)          \
  X(curl_free)                   \
  X(curl_multi_init)             \
  X(curl_multi_add_handle)       \
  X(curl_multi_remove_handle)    \
  X(curl_multi_cleanup)          \
  X(curl_multi_info_read)        \
  X(curl_multi_perform)          \
  X(curl_multi_poll)             \
  X(curl_multi_strerror)         \
  X(curl_multi_wakeup)           \
  X(curl_slist_append)           \
  X(curl_slist_free_all)         \
  X(curl_url)                    \
  X(curl_url_cleanup)            \
  X(curl_url_get)                \
  X(curl_url_set)                \
  X(curl_url_strerror)

struct Api {
#define VARNEL_CURL_FIELD(name) decltype(&::name) name = nullptr;
  VARNEL_CURL_FUNCTIONS(VARNEL_CURL_FIELD)
#undef VARNEL_CURL_FIELD
  std::string failure;  // why the library is not loaded; empty when it is
};

Api Open() {
  Api api;
  void* lib = dlopen(VARNEL_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    api.failure = std::string("loading libcurl: ") + dlerror();
    return api;
  }
#define VARNEL_CURL_BIND(name)                                                 \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));          \
  if (api.name == nullptr) {                                                   \
    api = Api{};                                                               \
    api.failure = "libcurl lacks " #name;                                      \
    return api;                                                                \
  }
  VARNEL_CURL_FUNCTIONS(VARNEL_CURL_BIND)
#undef VARNEL_CURL_BIND
  return api;  // the library stays loaded for the process
}

// The functions, loaded once for the process.
const Api& Library() {
  static const Api api = Open();
  return api;
}

// The functions; null when they could not be loaded.
const Api* Loaded() { return Library().failure.empty() ? &Library() : nullptr; }

// Why they could not be, as the error texts give it.
const char* Failure() { return Library().failure.c_str(); }

// An option's or an information's one argument passed on to `fn` as it came:
// every kind libcurl takes there (long, curl_off_t, a data or a function
// pointer) is one register-sized integer-class value.
template <class Key>
CURLcode WithOneArgument(CURLcode (*Api::*fn)(CURL*, Key, ...), CURL* curl, Key key, va_list& args) {
  const Api* api = Loaded();
  if (!api || curl == nullptr) return CURLE_FAILED_INIT;
  void* value = va_arg(args, void*);
  return (api->*fn)(curl, key, value);
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* api = Loaded();
  return api ? api->curl_global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api* api = Loaded();
  return api ? api->curl_easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  const CURLcode code = WithOneArgument(&Api::curl_easy_setopt, curl, option, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api* api = Loaded();
  return api && curl ? api->curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const Api* api = Loaded(); api && curl) api->curl_easy_cleanup(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  const CURLcode code = WithOneArgument(&Api::curl_easy_getinfo, curl, info, args);
  va_end(args);
  return code;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const Api* api = Loaded();
  return api && handle ? api->curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* api = Loaded();
  return api ? api->curl_easy_strerror(code) : Failure();
}

void curl_free(void* p) {
  if (const Api* api = Loaded(); api && p) api->curl_free(p);
}

CURLM* curl_multi_init() {
  const Api* api = Loaded();
  return api ? api->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Api* api = Loaded();
  if (api && multi) return api->curl_multi_info_read(multi, msgs_in_queue);
  if (msgs_in_queue) *msgs_in_queue = 0;
  return nullptr;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_perform(multi, running_handles) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Api* api = Loaded();
  return api ? api->curl_multi_strerror(code) : Failure();
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Api* api = Loaded();
  return api && multi ? api->curl_multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const Api* api = Loaded();
  return api ? api->curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const Api* api = Loaded(); api && list) api->curl_slist_free_all(list);
}

CURLU* curl_url() {
  const Api* api = Loaded();
  return api ? api->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const Api* api = Loaded(); api && handle) api->curl_url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api* api = Loaded();
  return api && handle ? api->curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api* api = Loaded();
  return api && handle ? api->curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const Api* api = Loaded();
  return api ? api->curl_url_strerror(code) : Failure();
}

}  // extern "C"
