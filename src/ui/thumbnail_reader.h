#pragma once
// The body that both thumbnail loaders share: the thread that reads the thumbnails of a list of
// files, several at once on a pool, and hands them on one after the other in list order.
#include <QImage>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <optional>
#include <stop_token>

namespace ui {

// Why read_thumbnail gave no image.
struct ReadFailure {
    enum Kind {
        None,         // an image was read
        Unreadable,   // no such file, a read error, or the decoder made nothing of it
        NotAnImage,   // neither JPEG nor PNG
        TooManyScans, // a JPEG of more scans than JPEG_SCANS_MAX
        TooLarge,     // its decode alone would pass the decode budget
        Changed,      // the file changed while it was measured or read
        Stopped,      // the run stopped before it was read
    };
    Kind kind = None;
    QString size_text; // "45000×45000" when the header told the size
    qint64 need = 0;   // bytes its decode would take, for TooLarge
};

// Runs once. The loaders derive from it and turn each image into what their tabs expect.
class ThumbnailReader : public QThread {
    Q_OBJECT
public:
    const QStringList files;

    // Asks the thread to end; does not wait. Decodes of this run still waiting for their share of
    // the decode budget give up at once, and those under way are cut short at their next read;
    // none of them is handed on.
    void stop();
    bool stop_requested() const { return _stop.stop_requested(); }
    // Asks every reader of the process to stop and waits up to ms for all of them to leave
    // their run; true when none is reading any more. For the program's end, once its windows
    // are gone, so that no decode is under way while the process takes itself down.
    static bool stop_all_and_wait(int ms);
    // Files of this run refused for the memory their decode would take (they read as unreadable).
    int refused_count() const { return _refused.load(); }

    // The upright image scaled to fit a box x box square (small images are enlarged); null when
    // unreadable, when the file is neither JPEG nor PNG or when it changes while it is read. The
    // decode holds what the file says it needs (pixels, metadata) from the process's decode
    // budget; a file that alone would pass the budget is not decoded, gives null and sets
    // *refused. A decode still waiting for its share when a stop is requested on stop gives null
    // at once, and one under way gives null at its next read of the file. Safe in any thread.
    // *failure, when given, says why no image was read.
    static QImage read_thumbnail(const QString &path, int box, bool *refused = nullptr, std::stop_token stop = {},
                                 ReadFailure *failure = nullptr);

protected:
    ThumbnailReader(const QStringList &files, int box);

    // Reads on the pool and calls _image_ready for each file reached, in files order, in this
    // thread; then _reading_done, also after a stop.
    void run() override;
    virtual void _image_ready(int index, const QImage &image) = 0;
    virtual void _reading_done() {}
    // For a reader whose run() is its own: while it lives, the reader is one of those that
    // stop_all_and_wait stops and waits for.
    class RunScope {
    public:
        explicit RunScope(ThumbnailReader *reader);
        ~RunScope();
        RunScope(const RunScope &) = delete;
        RunScope &operator=(const RunScope &) = delete;

    private:
        ThumbnailReader *const _reader;
    };
    std::stop_token stop_token() const { return _stop.get_token(); }
    int box() const { return _box; }

private:
    // The thumbnail, or nothing when the run stopped before it was read.
    std::optional<QImage> _read_counted(const QString &path);

    const int _box;
    std::stop_source _stop;
    std::atomic_int _refused{0};
};

} // namespace ui
