#pragma once
// The longest work one comparison makes: a listing of many servers, then one that names almost
// none of them.

#include "core/detector.h"
#include "platform/classes.h"

#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>

constexpr int kLongListing = 100000;

// Count names from From on: s000000.test.net, s000001.test.net, ...
inline corvane::TStringList ListingNames(int From, int Count) {
    corvane::TStringList names;
    names.reserve(std::size_t(Count));
    char buf[32];
    for (int i = From; i < From + Count; ++i) {
        std::snprintf(buf, sizeof buf, "s%06d.test.net", i);
        names.push_back(buf);
    }
    return names;
}

// The detection of Second after First with every line made at once, in ms: the slowest of
// Runs, since the machine may be busy. Found is how many lines it made, the same every run.
inline qint64 DetectionAlone(const corvane::TStringList& First, const corvane::TStringList& Second,
                             std::size_t& Found, int Runs = 3) {
    qint64 slowest = 0;
    for (int run = 0; run < Runs; ++run) {
        corvane::TDetector alone;
        alone.Listing(First, std::chrono::steady_clock::now());
        QElapsedTimer clock;
        clock.start();
        Found = alone.Listing(Second, std::chrono::steady_clock::now()).size();
        slowest = std::max(slowest, clock.elapsed());
    }
    return slowest;
}
