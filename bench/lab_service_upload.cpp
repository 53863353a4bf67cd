// The local service's memory and speed while it takes an order upload: the program's own upload
// calls, then the same parts again from curl, with the service's peak resident memory (VmHWM)
// read for the parts and for the finish that joins and checks the archive, and the finish's time
// split into the join and the check as the service logs them. Goal for the finish: an order of
// 20 GB (20480 MiB) answered within 10 s.
// Usage: bench_lab_service_upload [total MiB = 500] [files = 50]
// Disk: about twice the total at the peak (the order folder and the archive are removed once used,
// and the first stored order before the curl round).
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <string>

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

void finish_upload(const QString &upload_id)
{
    core::_api_post_json(QStringLiteral("/api/upload/finish"),
                         {{"upload_id", upload_id.toStdString()},
                          {"price_total", 0},
                          {"order_name", nullptr},
                          {"comment", nullptr},
                          {"items", core::Json::array()}},
                         600);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 total_mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 500;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 50;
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
    for (int i = 0; i < files; ++i)
        if (!bench::write_random(order + QStringLiteral("/big_order_001/10x15/%1.jpg").arg(i),
                                 total / files + (i < total % files ? 1 : 0), state)) {
            std::fprintf(stderr, "could not write the order folder\n");
            return 1;
        }
    const QString archive_name = QStringLiteral("Bench_%1.zip").arg(QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss"));
    const QString archive = work.path() + QLatin1Char('/') + archive_name;
    core::create_order_zip(order, archive);
    QDir(order).removeRecursively();
    const QStringList parts = core::split_file(archive, core::CHUNK_SIZE);
    const qint64 archive_size = QFileInfo(archive).size();
    QFile::remove(archive);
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
    for (qsizetype i = 0; i < parts.size(); ++i)
        core::_api_post_chunk(ours, int(i), parts[i]);
    const double ours_s = t.elapsed() / 1000.0;
    const long ours_peak = vm_hwm_kib(pid);
    reset_hwm(pid);
    t.restart();
    finish_upload(ours);
    const double finish_s = t.elapsed() / 1000.0;
    const long finish_peak = vm_hwm_kib(pid);
    std::printf("parts from the program: %.1f MB/s (%.2f s), service peak RSS %.1f MiB (target under 64 MiB)\n",
                bench::mib(archive_size) / ours_s, ours_s, ours_peak / 1024.0);
    std::printf("finish (join %.0f MiB, check it): %.2f s, service peak RSS %.1f MiB (target under 64 MiB)\n",
                bench::mib(archive_size), finish_s, finish_peak / 1024.0);
    const auto split = QRegularExpression(QStringLiteral("bytes put together and checked \\(([^)]*)\\)")).match(lab.log());
    if (split.hasMatch())
        std::printf("  the service: %s\n", qPrintable(split.captured(1)));
    const double goal_mib = 20480;
    if (bench::mib(archive_size) >= goal_mib)
        std::printf("finish goal (20 GB within 10 s): %s\n", finish_s <= 10 ? "met" : "missed");
    else
        std::printf("finish goal (20 GB within 10 s): not measured at this size; %.2f s here, %.2f s at 20 GB if it "
                    "grew in proportion\n",
                    finish_s, finish_s * goal_mib / bench::mib(archive_size));
    std::fflush(stdout);
    // Room for the curl round.
    for (const QString &o : QDir(lab.state() + QStringLiteral("/orders")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(lab.state() + QStringLiteral("/orders/") + o).removeRecursively();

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
        finish_upload(peer);
    } else {
        std::printf("parts from curl: curl not available or refused\n");
    }
    return 0;
}
