// A stand-in for the user's browser, set through $BROWSER: it opens the
// authorization URL as a person who approves would, and follows the
// provider's redirect back to the loopback listener.
//
// CORVANE_TEST_BROWSER_MODE: "approve" (default), "approve-late" (after a
// second and a half, as a person reading the page would), "ignore" (the
// person never finishes), or "tamper-state" (the redirect arrives with
// another state).
// CORVANE_TEST_BROWSER_CA: the authorization server's certificate.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// GETs `url` without following redirects; returns where it redirects to.
std::string Get(const std::string& url, const char* ca)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (ca && *ca)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    std::string location;
    if (curl_easy_perform(curl) == CURLE_OK) {
        char* redirect = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            location = redirect;
    }
    curl_easy_cleanup(curl);
    return location;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const char* mode = getenv("CORVANE_TEST_BROWSER_MODE");
    std::string how = mode ? mode : "approve";
    if (how == "ignore")
        return 0;
    if (how == "approve-late")
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string back = Get(argv[1], getenv("CORVANE_TEST_BROWSER_CA"));
    if (back.empty())
        return 1;
    if (how == "tamper-state") {
        size_t at = back.find("state=");
        if (at != std::string::npos)
            back.insert(at + 6, "x");
    }
    Get(back, nullptr);
    curl_global_cleanup();
    return 0;
}
