// The local service's memory and speed while it takes an order upload: the program's own upload
// calls, then the same parts again from curl, with the service's peak resident memory (VmHWM)
// read for the parts and for the finish that joins and checks the archive, and the finish's time
// split into the join and the check as the service logs them. The finish reads every entry's data
// to check it, so its time is set beside one plain read of the stored parts, made just before it:
// the goal is a finish within twice that read. The curl round sends the archive with one part
// changed every 4 KiB, and its finish must refuse it (422).
// Usage: bench_lab_service_upload [total MiB = 500] [files = 50] [program-only]
// Disk: about twice the total at the peak (the photos are links to one file, the parts are cut
// from the archive's end as it shrinks, the first stored order is removed before the curl round);
// with program-only about the total: each part goes once sent, and the curl round is left out.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/api.h"
#include "core/http.h"
#include "core/uploader.h"
#include "lab_service.h"
#include "upload_data.h"

namespace {

using testsupport::reset_hwm;
using testsupport::vm_hwm_kib;

QString open_upload(const QString &client_id, const QString &archive_name, qsizetype parts)
{
    return core::jstr(core::_api_post_json(QStringLiteral("/api/upload/init"), {{"client_id", client_id.toStdString()},
                                                                                {"filename", archive_name.toStdString()},
                                                                                {"total_chunks", parts}})["upload_id"]);
}

// The finish's status.
int finish_upload(const QString &base, const QString &upload_id)
{
    core::http::Request r;
    r.url = base + QStringLiteral("/api/upload/finish");
    r.timeout_ms = 1800000;
    return core::http::post_json(r, {{"upload_id", upload_id.toStdString()},
                                     {"price_total", 0},
                                     {"order_name", nullptr},
                                     {"comment", nullptr},
                                     {"items", core::Json::array()}})
        .status;
}

// Seconds to read these files once, front to back, as one reader would; -1 when one cannot be read.
double read_once(const QStringList &files)
{
    QElapsedTimer t;
    t.start();
    std::vector<char> buf(size_t(1) << 20);
    for (const QString &f : files) {
        const int fd = ::open(QFile::encodeName(f).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        }
        ::close(fd);
        if (n < 0)
            return -1;
    }
    return t.elapsed() / 1000.0;
}

// The service's stored parts of an upload, in order.
QStringList stored_parts(const QString &state, const QString &upload_id)
{
    const QString dir = state + QStringLiteral("/uploads/") + upload_id + QStringLiteral("/chunks/");
    QStringList files = QDir(dir).entryList({QStringLiteral("*.part")}, QDir::Files, QDir::Name);
    for (QString &f : files)
        f.prepend(dir);
    return files;
}

// The archive cut into parts of the program's size, the last first, the archive shrinking as each
// is taken, so the two are never on the disk whole at once; the parts in order, or none.
QStringList split_from_the_end(const QString &archive, qint64 chunk)
{
    const int fd = ::open(QFile::encodeName(archive).constData(), O_RDWR | O_CLOEXEC);
    const qint64 size = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    QStringList parts;
    for (qint64 i = 0; size > 0 && i < (size + chunk - 1) / chunk; ++i)
        parts << archive + QStringLiteral(".%1").arg(i, 3, 10, QLatin1Char('0'));
    for (qsizetype i = parts.size() - 1; i >= 0; --i) {
        const int out = ::open(QFile::encodeName(parts[i]).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        loff_t from = loff_t(i) * chunk;
        qint64 left = std::min<qint64>(chunk, size - qint64(from));
        while (out >= 0 && left > 0) {
            const ssize_t n = ::copy_file_range(fd, &from, out, nullptr, size_t(left), 0);
            if (n <= 0)
                break;
            left -= n;
        }
        if (out < 0 || ::close(out) != 0 || left != 0 || ::ftruncate(fd, off_t(i) * chunk) != 0) {
            ::close(fd);
            return {};
        }
    }
    if (fd >= 0)
        ::close(fd);
    return parts;
}

// Changes one byte in every 4 KiB of a file, in place; false when it cannot.
bool flip_every_4k(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    for (qint64 at = 2048; at < f.size(); at += 4096) {
        char c = 0;
        if (!f.seek(at) || f.read(&c, 1) != 1 || !f.seek(at) || !f.putChar(char(c ^ 0x5A)))
            return false;
    }
    return f.flush();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 total_mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 500;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 50;
    const bool program_only = argc > 3 && QByteArray(argv[3]) == "program-only";
    const qint64 total = total_mib * 1048576;

    QTemporaryDir work;
    testsupport::LabService lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", qPrintable(lab.log()));
        return 1;
    }
    const qint64 pid = lab.pid();
    qputenv("VELLUMO_API_BASE", lab.base_url().toUtf8());
    core::http::Request reg;
    reg.url = lab.base_url() + QStringLiteral("/api/register");
    const auto client = core::http::post_json(
                            reg, {{"fio", "Bench"}, {"phone", "+79000000000"}, {"password", "bench-1"}, {"hwid", "bench"}})
                            .json();
    const QString client_id = client ? core::jstr((*client)["client_id"]) : QString();
    if (client_id.isEmpty()) {
        std::fprintf(stderr, "the service did not register the client\n");
        return 1;
    }

    const QString order = work.path() + QStringLiteral("/order_001");
    quint64 state = 0x9E3779B97F4A7C15ULL;
    // One photo's bytes under every name: the archive is as big, the order folder takes no room.
    const QString first = order + QStringLiteral("/big_order_001/10x15/0.jpg");
    if (!bench::write_random(first, total / files, state)) {
        std::fprintf(stderr, "could not write the order folder\n");
        return 1;
    }
    for (int i = 1; i < files; ++i)
        if (::link(QFile::encodeName(first).constData(),
                   QFile::encodeName(order + QStringLiteral("/big_order_001/10x15/%1.jpg").arg(i)).constData())
            != 0) {
            std::fprintf(stderr, "could not write the order folder\n");
            return 1;
        }
    const QString archive_name = QStringLiteral("Bench_%1.zip").arg(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss"));
    const QString archive = work.path() + QLatin1Char('/') + archive_name;
    core::create_order_zip(order, archive);
    QDir(order).removeRecursively();
    const qint64 archive_size = QFileInfo(archive).size();
    const QStringList parts = split_from_the_end(archive, core::CHUNK_SIZE);
    QFile::remove(archive);
    if (parts.isEmpty()) {
        std::fprintf(stderr, "could not cut the archive into parts\n");
        return 1;
    }
    std::printf("archive: %d files, %.0f MiB in %d parts of up to %.0f MiB\n", files, bench::mib(archive_size),
                int(parts.size()), bench::mib(core::CHUNK_SIZE));
    const long idle = vm_hwm_kib(pid);
    std::printf("service idle: peak RSS %.1f MiB\n", idle / 1024.0);

    const bool phases = reset_hwm(pid);
    if (!phases)
        std::printf("  (the peak cannot be reset here: each figure below is the peak so far)\n");

    QElapsedTimer t;
    const QString ours = open_upload(client_id, archive_name, parts.size());
    t.start();
    for (qsizetype i = 0; i < parts.size(); ++i) {
        core::_api_post_chunk(ours, int(i), parts[i]);
        if (program_only)
            QFile::remove(parts[i]);
    }
    const double ours_s = t.elapsed() / 1000.0;
    const long ours_peak = vm_hwm_kib(pid);
    const double read_s = read_once(stored_parts(lab.state(), ours));
    reset_hwm(pid);
    t.restart();
    const int finish_status = finish_upload(lab.base_url(), ours);
    const double finish_s = t.elapsed() / 1000.0;
    const long finish_peak = vm_hwm_kib(pid);
    std::printf("parts from the program: %.1f MB/s (%.2f s), service peak RSS %.1f MiB (target under 64 MiB)\n",
                bench::mib(archive_size) / ours_s, ours_s, ours_peak / 1024.0);
    std::printf("one read of the stored parts, just before the finish: %.2f s (%.0f MiB/s)\n", read_s,
                bench::mib(archive_size) / read_s);
    std::printf("finish (join %.0f MiB, check every entry): %d in %.2f s, %.2fx the read (goal within 2x: %s), service peak "
                "RSS %.1f MiB (target under 64 MiB)\n",
                bench::mib(archive_size), finish_status, finish_s, finish_s / read_s, finish_s <= 2 * read_s ? "met" : "missed",
                finish_peak / 1024.0);
    const auto split = QRegularExpression(QStringLiteral("bytes put together and checked \\(([^)]*)\\)")).match(lab.log());
    if (split.hasMatch())
        std::printf("  the service: %s\n", qPrintable(split.captured(1)));
    std::fflush(stdout);
    if (program_only)
        return 0;
    // Room for the curl round.
    for (const QString &o : QDir(lab.state() + QStringLiteral("/orders")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(lab.state() + QStringLiteral("/orders/") + o).removeRecursively();

    // The same archive damaged as a bad disk or cable would: one part changed every 4 KiB.
    const qsizetype damaged = parts.size() / 2;
    if (!flip_every_4k(parts[damaged])) {
        std::fprintf(stderr, "could not change part %d\n", int(damaged));
        return 1;
    }
    reset_hwm(pid);
    const QString peer = open_upload(client_id, archive_name, parts.size());
    const QString url = lab.base_url() + QStringLiteral("/api/upload/chunk");
    bool curl_ok = true;
    t.restart();
    for (qsizetype i = 0; i < parts.size() && curl_ok; ++i)
        curl_ok = bench::curl_post_chunk(url, peer, i, parts[i]) >= 0;
    const double curl_s = t.elapsed() / 1000.0;
    if (curl_ok) {
        std::printf("parts from curl: %.1f MB/s (%.2f s), service peak RSS %.1f MiB; the program takes %.2fx curl's time\n",
                    bench::mib(archive_size) / curl_s, curl_s, vm_hwm_kib(pid) / 1024.0, ours_s / curl_s);
        t.restart();
        const int status = finish_upload(lab.base_url(), peer);
        std::printf("finish of the archive with part %d of %d changed every 4 KiB: %d in %.2f s (it must be refused: "
                    "422)\n",
                    int(damaged) + 1, int(parts.size()), status, t.elapsed() / 1000.0);
    } else {
        std::printf("parts from curl: curl not available or refused\n");
    }
    return 0;
}
