// The headless output's cost per line: the watch's lines through THeadlessOutput (time stamp,
// visible forms, the queue and its writes once per turn of the loop) to a file, beside a
// plain fwrite of the same bytes to a file, in the same run.

#include "headless/headless.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace corvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    constexpr int kLines = 1000000;
    std::vector<TWatchLine> lines;
    lines.reserve(kLines);
    char buf[32];
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(buf, sizeof buf, "s%06d.test.net", i);
        lines.push_back(TWatchLine::SplitFound(buf));
    }
    const QByteArray outPath = QFile::encodeName(dir.filePath(QStringLiteral("out")));
    const QByteArray refPath = QFile::encodeName(dir.filePath(QStringLiteral("ref")));

    double ours = 0;
    {
        const int fd = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        THeadlessOutput out(false, false, fd, 2);
        const Clock::time_point start = Clock::now();
        // As the watch hands them out: a slice, then a turn of the loop.
        for (int i = 0; i < kLines; ++i) {
            out.Line(lines[std::size_t(i)]);
            if (i % 4096 == 4095)
                QCoreApplication::processEvents();
        }
        while (out.Out().Queued() > 0)
            QCoreApplication::processEvents();
        ours = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
        ::close(fd);
    }
    // The same bytes, written plainly.
    QFile written(QString::fromLocal8Bit(outPath));
    written.open(QIODevice::ReadOnly);
    const QByteArray bytes = written.readAll();
    const QList<QByteArray> split = bytes.split('\n');
    if (split.size() != kLines + 1) {
        std::fprintf(stderr, "output cost: %lld lines written, not %d\n",
                     static_cast<long long>(split.size() - 1), kLines);
        return 1;
    }
    double plain = 0;
    {
        std::FILE* f = std::fopen(refPath.constData(), "w");
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kLines; ++i) {
            const QByteArray& l = split[i];
            std::fwrite(l.constData(), 1, std::size_t(l.size()), f);
            std::fputc('\n', f);
        }
        std::fclose(f);
        plain = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
    }
    std::printf("output cost: %d split lines to a file, %.0f bytes a line\n", kLines,
                double(bytes.size()) / kLines);
    std::printf("  headless output:          %8.1f ns a line\n", ours);
    std::printf("  reference, plain fwrite:  %8.1f ns a line\n", plain);
    std::printf("ratio headless / fwrite: %.2f\n", ours / plain);
    return 0;
}
