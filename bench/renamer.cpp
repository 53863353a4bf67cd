// Renumbering a photobook folder and copying its shared spreads into every book, against `cp -p`
// moving the same bytes. Usage: bench_renamer [pages=600] [mb=8] [books=40] [shared=15]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>

#include "core/renamer.h"
#include "peak_memory.h"

namespace {

void write_file(const QString &path, qint64 bytes, bool real_data)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (!real_data) {
        f.resize(bytes); // renumbering never reads contents, so a sparse file is enough
        return;
    }
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 done = 0; done < bytes; done += block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), qMin<qint64>(block.size(), bytes - done));
    }
}

void sync_disk() { QProcess::execute(QStringLiteral("sync"), {}); }

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    const int pages = a.size() > 1 ? a[1].toInt() : 600;
    const qint64 mb = a.size() > 2 ? a[2].toLongLong() : 8;
    const int books = a.size() > 3 ? a[3].toInt() : 40;
    const int shared = a.size() > 4 ? a[4].toInt() : 15;
    const qint64 bytes = mb * 1024 * 1024;

    QTemporaryDir tmp;
    const QString prep = tmp.path() + QStringLiteral("/prepare");
    QDir().mkpath(prep);
    for (int i = 0; i < pages; ++i)
        write_file(QStringLiteral("%1/IMG_%2.jpg").arg(prep).arg(i * 7 + 3), bytes, false);

    QElapsedTimer t;
    t.start();
    const int renamed = core::prepare_folder(prep);
    const double prep_s = t.nsecsElapsed() / 1e9;
    // Renumbering renames in place: the MB/s counts the bytes that changed name, none are read.
    std::printf("prepare_folder: %d files, %.0f MB in %.3f s: %.0f files/s, %.0f MB/s\n", renamed, double(renamed) * mb, prep_s,
                renamed / prep_s, double(renamed) * mb / prep_s);

    // Shared spreads with real contents, copied into every book.
    const QString target = tmp.path() + QStringLiteral("/books");
    const QString sources = tmp.path() + QStringLiteral("/src");
    QDir().mkpath(target);
    QDir().mkpath(sources);
    core::RenameState state;
    for (int i = 1; i <= shared; ++i) {
        const QString src = QStringLiteral("%1/shared_%2.jpg").arg(sources).arg(i);
        write_file(src, bytes, true);
        core::rename_general(state, src, target, i);
    }
    state.book_counter = books;
    sync_disk();

    t.restart();
    core::copy_shared_to_all(target, state);
    sync_disk();
    const double copy_s = t.nsecsElapsed() / 1e9;
    const int copies = books * shared;
    const double copy_mb = double(copies) * mb;
    std::printf("copy_shared_to_all: %d files, %.0f MB in %.3f s: %.0f files/s, %.1f MB/s\n", copies, copy_mb, copy_s,
                copies / copy_s, copy_mb / copy_s);

    // The same bytes through cp -p, one call per book (the shared pages themselves are gone once
    // they are in every book, so the peer copies their sources).
    const QString peer = tmp.path() + QStringLiteral("/peer");
    QStringList shared_files;
    for (int i = 1; i <= shared; ++i)
        shared_files << QStringLiteral("%1/shared_%2.jpg").arg(sources).arg(i);
    t.restart();
    for (int b = 1; b <= books; ++b) {
        const QString dir = QStringLiteral("%1/%2").arg(peer).arg(b);
        QDir().mkpath(dir);
        QProcess::execute(QStringLiteral("cp"), QStringList{QStringLiteral("-p")} + shared_files + QStringList{dir});
    }
    sync_disk();
    const double cp_s = t.nsecsElapsed() / 1e9;
    std::printf("cp -p: %.0f MB in %.3f s: %.1f MB/s\n", copy_mb, cp_s, copy_mb / cp_s);
    std::printf("ratio copy_shared_to_all / cp -p throughput: %.2f\n", cp_s / copy_s);
    std::printf("peak RSS: %ld KB\n", bench::peak_rss_kib());
    return 0;
}
