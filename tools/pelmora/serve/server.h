// pelmora serve's HTTP server: the bundled page, a JSON API and Prometheus
// metrics for a watch list, on one address, until Ctrl+C or its duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats.h"
#include "watch_list.h"

namespace pelmora::tool {

struct ServeSettings {
    ListenAddress listen;
    std::vector<std::string> hostNames;  // more Host header values to answer
    bool allowWrite = false;
    unsigned maxRate = 200;     // requests a second, all clients together
    std::uint64_t duration = 0;  // milliseconds; 0: until Ctrl+C
    std::uint64_t interval = 100;  // milliseconds between samples of the list
};

// Binds the address (Failure when it cannot), prints the URL and the token
// line, then serves. The library session is the server's own: a failed
// Pelmora_Init is tried again every second while the server serves its
// status.
void Serve(const std::vector<WatchEntry> &list, const ServeSettings &settings);

// The page and its assets, bundled at build time.
struct PageAsset {
    const char *path;  // "/", "/assets/uPlot.min.css", ...
    const char *contentType;
    const unsigned char *data;
    unsigned long size;
};
extern const PageAsset kPageAssets[];
extern const unsigned kPageAssetCount;

}  // namespace pelmora::tool
