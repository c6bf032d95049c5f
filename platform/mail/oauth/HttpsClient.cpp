/*
 * Sends one POST per call and keeps the tokens in it out of freed memory. PostForm() sets up
 * libcurl once per process, with memory functions that wipe, then runs a blocking transfer on a
 * handle of its own. During it libcurl calls back into Collect() for the body and Progress() for
 * cancelling; both leave their findings in the call's Transfer. PostForm() reads that afterwards
 * to tell a cancelled or oversized answer from libcurl's own errors.
 */
#include "HttpsClient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string.h>

namespace mail::oauth {

namespace {

struct Transfer {
    Secret body;
    bool overflow = false;
    std::span<const posix::Watch> cancel;
    bool cancelled = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user)
{
    Transfer* transfer = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    // The limit itself is allowed: with 65000 bytes held, a block of 536 makes 65536 and is taken,
    // one of 537 ends the transfer. Nothing of the refused block is stored.
    if (transfer->body.Size() + bytes > kMaxHttpResponseBytes) {
        transfer->overflow = true;
        return 0;  // makes libcurl end the transfer with an error
    }
    transfer->body.Append(std::string_view(data, bytes));
    return bytes;
}

// Called by libcurl at least once a second while the request runs.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    Transfer* transfer = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl abort; the flag lets PostForm() report this as a cancel.
    transfer->cancelled = posix::AnyReady(transfer->cancel);
    return transfer->cancelled ? 1 : 0;
}

// OpenSSL keeps decrypted records in buffers of its own; these are
// overwritten before they are freed, as the tokens they hold deserve.
CURLcode CleanseTls(CURL*, void* sslContext, void*)
{
    SSL_CTX_set_options(static_cast<SSL_CTX*>(sslContext), SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
}

// libcurl keeps requests (with a refresh token) and answers (with new
// tokens) in buffers of its own: every block it frees is overwritten first.
void WipingFree(void* block)
{
    // The usable size covers the whole block, slack included, as libcurl passes no length.
    // explicit_bzero is not optimised away before the free, as a memset could be.
    if (block != nullptr)
        ::explicit_bzero(block, ::malloc_usable_size(block));
    std::free(block);
}

// A plain realloc may move the block and free the old one unwiped, so this one always moves it by
// hand. When memory runs out the old block stays valid and unchanged, as realloc's callers expect.
void* WipingRealloc(void* block, size_t size)
{
    if (block == nullptr)
        return std::malloc(size);
    if (size == 0) {
        WipingFree(block);
        return nullptr;
    }
    void* moved = std::malloc(size);
    if (moved == nullptr)
        return nullptr;
    // The smaller size bounds the copy both ways: growing must not read past the old block,
    // shrinking must not write past the new one.
    std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
    WipingFree(block);
    return moved;
}

char* CopyText(const char* text)
{
    size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

// libcurl takes its memory functions from the first global initialisation only, so this must run
// before any other use of libcurl in the process.
void InitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, WipingFree, WipingRealloc, CopyText,
                             std::calloc);
    });
}

void SetOptions(CURL* curl, const std::string& url, const Secret& form, const std::string& caFile,
                std::chrono::milliseconds timeout, curl_slist* headers, Transfer* transfer)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, CleanseTls);
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded daemon
    // libcurl reads 0 as no time limit, so `timeout` must be positive for the request to be
    // bounded.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Not copied by libcurl: the form stays in our Secret.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.CStr());
    // With the size given, libcurl does not look for a terminating NUL to find the form's end.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.Size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
    // libcurl calls the progress function only with this off; without it no cancel watch would be
    // looked at.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace

HttpResponse PostForm(const std::string& url, const Secret& form, const std::string& caFile,
                      std::chrono::milliseconds timeout, std::span<const posix::Watch> cancel)
{
    HttpResponse response;
    if (url.rfind("https://", 0) != 0) {
        response.detail = "the endpoint is not an https URL";
        return response;
    }
    InitOnce();
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.detail = "cannot set up libcurl";
        return response;
    }
    // `transfer`, `headers` and `form` are used by pointer and must live until the transfer is
    // over.
    Transfer transfer;
    transfer.cancel = cancel;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    SetOptions(curl, url, form, caFile, timeout, headers, &transfer);
    CURLcode rc = curl_easy_perform(curl);
    // A status such as 400 also ends up here, with its body: `ok` tells of an answer, not of
    // success.
    if (rc == CURLE_OK) {
        response.ok = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(transfer.body);
    } else {
        response.cancelled = transfer.cancelled;
        // A failed certificate check is not among these codes, so it does not pass for a network
        // that is down.
        response.unreachable = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                               rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT ||
                               rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
        response.detail = transfer.cancelled  ? "cancelled"
                          : transfer.overflow ? "the endpoint's answer is too long"
                                              : curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

}  // namespace mail::oauth
