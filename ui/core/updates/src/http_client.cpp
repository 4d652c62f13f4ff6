/*
 * Runs each HTTPS request with libcurl on a thread of its own and hands the result back to the
 * thread of the HttpClient object. post and download register an abort flag and a thread in
 * Shared, then runPost or runDownload blocks in curl_easy_perform while callbacks collect the
 * body, watch limits and check the flag. The completion is queued to the client, where finish
 * joins the ended thread before the caller's function runs. Downloads write into a part file that
 * a later request can continue.
 */
#include "pelvane/ui/updates/service_http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QFile>
#include <QMetaObject>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

namespace pelvane::ui::updates {

namespace {

using Clock = std::chrono::steady_clock;

// Requests start on several threads, and curl's global setup must be done once before any of them
// creates a handle.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// The extra CA goes into this handle's store beside the system's.
CURLcode addExtraCa(CURL*, void* sslContext, void* userData) {
    // Adding to the existing store keeps the system's authorities valid. A file that can't be
    // loaded fails the connection instead of being skipped.
    const auto* file = static_cast<const QByteArray*>(userData);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    return X509_STORE_load_file(store, file->constData()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// What every request sets: https only, checks on, no signals, fresh connection, no reuse.
void common(CURL* curl, const QUrl& url, std::chrono::milliseconds connect, std::chrono::milliseconds silence,
            const QByteArray& caFile, char* errorBuffer) {
    // curl copies string options, so the temporary may go after this call.
    curl_easy_setopt(curl, CURLOPT_URL, url.toEncoded().constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this, curl may use signals for timeouts, which affect the whole process and don't
    // suit several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, a transfer slower than one byte per second for this long is
    // ended. curl takes whole seconds: 2500 ms becomes 2, and 400 ms is raised to 1 because 0
    // would switch the check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, silence.count() / 1000)));
    // curl keeps this pointer, so the buffer must live until the transfer has ended.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Turns the progress callback on. Without it the abort flag and the head timeout would not be
    // noticed.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addExtraCa);
        // Only the address is stored, so the caller's caFile must outlive the transfer.
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &caFile);
    }
}

// curl fills the buffer with details for many errors but not all; the general text for the code
// covers the rest.
QString failureText(CURLcode code, const char* buffer) {
    return buffer && *buffer ? QString::fromUtf8(buffer) : QString::fromUtf8(curl_easy_strerror(code));
}

// ---- POST ----

struct PostState {
    // Owned by the caller and set from another thread, hence atomic.
    const std::atomic<bool>* abort = nullptr;
    HttpOptions options;
    qint64 bodySize = 0;
    // Empty until the progress callback sees the whole body uploaded; the head timeout counts from
    // here, so a slow upload doesn't use it up.
    std::optional<Clock::time_point> sentAt;
    bool headSeen = false;
    bool headTimedOut = false;
    bool tooLong = false;
    // Counts the discarded bytes too when no body is kept.
    qint64 received = 0;
    QByteArray body;
};

// Returning fewer bytes than were offered makes curl stop with a write error. With maxBody 10 and
// two chunks of 6, the first is kept and the second brings the count to 12, so the request ends as
// too long. A negative limit accepts any length and stores nothing.
size_t postWrite(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<PostState*>(user);
    const size_t length = size * count;
    state->received += static_cast<qint64>(length);
    if (state->options.maxBody >= 0) {
        if (state->received > state->options.maxBody) {
            state->tooLong = true;
            return 0;
        }
        state->body.append(data, static_cast<qsizetype>(length));
    }
    return length;
}

// The first header line is enough to end the wait for the head; from then on only the silence
// limit applies.
size_t postHeader(char*, size_t size, size_t count, void* user) {
    static_cast<PostState*>(user)->headSeen = true;
    return size * count;
}

// curl calls this often during a transfer and about once a second when idle, so an abort or a
// timeout takes effect with that delay. A nonzero return ends the transfer.
int postProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* state = static_cast<PostState*>(user);
    if (state->abort->load()) return 1;
    if (!state->sentAt && ulnow >= state->bodySize) state->sentAt = Clock::now();
    if (state->options.headTimeout && state->sentAt && !state->headSeen &&
        Clock::now() - *state->sentAt > *state->options.headTimeout) {
        state->headTimedOut = true;
        return 1;
    }
    return 0;
}

HttpResult runPost(const QUrl& url, const QByteArray& body, const HttpOptions& options,
                   const std::atomic<bool>& abort) {
    HttpResult result;
    if (url.scheme() != QLatin1String("https")) {
        result.error = QStringLiteral("not an https URL");
        return result;
    }
    globalInit();
    Easy curl(curl_easy_init());
    if (!curl) {
        result.error = QStringLiteral("no HTTP client");
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray caFile = QFile::encodeName(options.caFile);
    common(curl.get(), url, options.connectTimeout, options.silenceLimit, caFile, errorBuffer);

    PostState state;
    state.abort = &abort;
    state.options = options;
    state.bodySize = body.size();
    // The append returns the head of the list. curl doesn't copy the list, so headers must stay
    // alive until the request is over.
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    // A name without a value removes the header. Otherwise curl may ask for permission before a
    // larger body and wait for an answer.
    raw = curl_slist_append(raw, "Expect:");
    HeaderList headers(raw);
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl reads the body from this memory without copying it. The explicit size below lets it
    // contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, postWrite);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, postHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, postProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &state);

    const CURLcode code = curl_easy_perform(curl.get());
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    // Completed means that a whole reply came in, whatever its status; callers check the status
    // themselves.
    if (code == CURLE_OK) {
        result.completed = true;
        result.body = std::move(state.body);
    } else if (state.headTimedOut) {
        // The callbacks' reasons are used first, because curl would only say that a callback
        // stopped the transfer.
        result.error = QStringLiteral("no response head in time");
    } else if (state.tooLong) {
        result.error = QStringLiteral("reply too long");
    } else {
        result.error = failureText(code, errorBuffer);
    }
    return result;
}

// ---- download ----

struct DownloadState {
    const std::atomic<bool>* abort = nullptr;
    CURL* curl = nullptr;
    int fd = -1;
    // Where the request asked to continue; 0 asks for the whole file.
    qint64 offset = 0;
    qint64 maxSize = 0;
    qint64 size = 0;  // the part file's length as written
    bool started = false;
    QByteArray contentRange;  // of the last response head
    // Set by the callbacks when they stop the transfer; it takes precedence over curl's own text.
    QString failure;
    std::function<void(qint64)> progress;
    std::chrono::milliseconds interval{200};
    Clock::time_point lastProgress{};
};

// Decides, before the first byte is written, where the body belongs. Status 200 carries the whole
// file, so writing restarts at 0 even if a range was requested. Status 206 is accepted only for a
// continued download: with offset 1000 the range must begin "bytes 1000-". Other statuses fail
// before the file is touched, so earlier bytes survive a 404.
bool startBody(DownloadState* state) {
    long status = 0;
    curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
        state->size = 0;
    } else if (status == 206 && state->offset > 0) {
        // A range other than the one asked for would put bytes in the wrong place.
        const QByteArray expected = "bytes " + QByteArray::number(state->offset) + "-";
        if (!state->contentRange.startsWith(expected)) {
            state->failure = QStringLiteral("unexpected range");
            return false;
        }
        state->size = state->offset;
    } else {
        state->failure = QStringLiteral("unexpected status %1").arg(status);
        return false;
    }
    // Cuts off what lies beyond the starting point and moves the write position there. The offset
    // must not exceed the file's length, as ftruncate would fill the gap with zeros.
    if (::ftruncate(state->fd, state->size) != 0 || ::lseek(state->fd, state->size, SEEK_SET) < 0) {
        state->failure = QStringLiteral("cannot write the part file");
        return false;
    }
    state->started = true;
    return true;
}

size_t downloadWrite(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<DownloadState*>(user);
    const size_t length = size * count;
    // The status is known by now, since the head comes before the body.
    if (!state->started && !startBody(state)) return 0;
    // Checked before writing: with 900 bytes stored, a limit of 1000 and a chunk of 200, the chunk
    // is refused and the file stays at 900.
    if (state->size + static_cast<qint64>(length) > state->maxSize) {
        state->failure = QStringLiteral("larger than the package size");
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(state->fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            state->failure = QStringLiteral("cannot write the part file");
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    state->size += static_cast<qint64>(length);
    const auto now = Clock::now();
    // Limits the reports to one per interval. The last chunk may go unreported, so the final
    // length is taken from the result.
    if (state->progress && now - state->lastProgress >= state->interval) {
        state->lastProgress = now;
        state->progress(state->size);
    }
    return length;
}

size_t downloadHeader(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<DownloadState*>(user);
    const size_t length = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(length)).trimmed();
    // Each response in a redirect chain begins with a status line; clearing here keeps a range
    // from an earlier response out of the check in startBody.
    if (line.startsWith("HTTP/")) state->contentRange.clear();
    // Header names may come in any case, so only the comparison is lowered. The name with its
    // colon is 14 characters long.
    if (line.toLower().startsWith("content-range:")) state->contentRange = line.mid(14).trimmed();
    return length;
}

int downloadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<DownloadState*>(user)->abort->load() ? 1 : 0;
}

DownloadResult runDownload(const DownloadRequest& request, std::function<void(qint64)> progress,
                           const std::atomic<bool>& abort) {
    DownloadResult result;
    if (request.url.scheme() != QLatin1String("https")) {
        result.error = QStringLiteral("not an https URL");
        return result;
    }
    globalInit();
    const QByteArray partPath = QFile::encodeName(request.partPath);
    // There is no O_TRUNC, because the bytes of an earlier attempt must remain until startBody has
    // seen the status.
    const int fd = ::open(partPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.error = QStringLiteral("cannot open the part file");
        return result;
    }
    Easy curl(curl_easy_init());
    if (!curl) {
        ::close(fd);
        result.error = QStringLiteral("no HTTP client");
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray caFile = QFile::encodeName(request.caFile);
    common(curl.get(), request.url, request.connectTimeout, request.silenceLimit, caFile, errorBuffer);

    DownloadState state;
    state.abort = &abort;
    state.curl = curl.get();
    state.fd = fd;
    state.offset = request.offset;
    state.maxSize = request.maxSize;
    state.progress = std::move(progress);
    state.interval = request.progressInterval;
    state.lastProgress = Clock::time_point{};  // the first chunk is reported at once
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    // Redirects are followed at most five times, and the protocol setting in common keeps them on
    // https.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // No compressed reply is requested, so the bytes written are the file's own and can be counted
    // against offset and maxSize.
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, nullptr);
    // An open range: offset 1000 gives "1000-", from byte 1000 to the end.
    const QByteArray range = QByteArray::number(request.offset) + "-";
    if (request.offset > 0) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.constData());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, downloadWrite);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, downloadHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, downloadProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &state);

    const CURLcode code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status);
    // A finished transfer is not yet a success: curl also returns OK for an error status, so an
    // empty 404 has to be turned down by startBody.
    bool ok = code == CURLE_OK;
    // An empty body never reached the write callback.
    if (ok && !state.started && !startBody(&state)) ok = false;
    // Success is reported only when the data has been synced to disk.
    if (ok && ::fdatasync(fd) != 0) {
        state.failure = QStringLiteral("cannot write the part file");
        ok = false;
    }
    struct stat st {};
    // Filled in after a failure too, so the caller can see how much there is to continue from.
    if (::fstat(fd, &st) == 0) result.size = st.st_size;
    ::close(fd);
    result.ok = ok;
    if (!ok) result.error = !state.failure.isEmpty() ? state.failure : failureText(code, errorBuffer);
    return result;
}

}  // namespace

// The record of running requests. The client, each request thread and each queued completion hold
// a share of it, so it lasts as long as its last user.
struct HttpClient::Shared {
    std::mutex mutex;  // guards the two maps
    std::map<quint64, std::thread> threads;
    std::map<quint64, std::shared_ptr<std::atomic<bool>>> aborts;
    // The last id given out; the first request gets 1.
    quint64 next = 0;

    quint64 reserve(std::shared_ptr<std::atomic<bool>> abort) {
        std::lock_guard lock(mutex);
        const quint64 id = ++next;
        // The flag is registered before the thread exists, so abortAll reaches a request that is
        // just starting.
        aborts.emplace(id, std::move(abort));
        return id;
    }
    // On the client's thread once the request posted its completion: its thread is ending.
    void finish(quint64 id) {
        // The thread is moved out so that the join happens without holding the mutex.
        std::thread thread;
        {
            std::lock_guard lock(mutex);
            aborts.erase(id);
            const auto found = threads.find(id);
            if (found == threads.end()) return;
            thread = std::move(found->second);
            threads.erase(found);
        }
        if (thread.joinable()) thread.join();
    }
};

HttpClient::HttpClient(QObject* parent) : QObject(parent), m_shared(std::make_shared<Shared>()) {}

// The threads queue their results to this object, so they must end before it goes. Setting the
// flags first keeps the joins short. Completions still queued are dropped with the object, and
// their done functions don't run.
HttpClient::~HttpClient() {
    abortAll();
    std::map<quint64, std::thread> threads;
    {
        std::lock_guard lock(m_shared->mutex);
        // Taken out under the lock and joined after it is released.
        threads.swap(m_shared->threads);
    }
    for (auto& [id, thread] : threads)
        if (thread.joinable()) thread.join();
}

// Only sets flags and returns without waiting. The requests end as failures and still report
// through done while the client exists; later requests get flags of their own.
void HttpClient::abortAll() {
    std::lock_guard lock(m_shared->mutex);
    for (auto& [id, abort] : m_shared->aborts) abort->store(true);
}

void HttpClient::post(const QUrl& url, QByteArray body, HttpOptions options, std::function<void(HttpResult)> done) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    // reserve locks the same mutex, which isn't recursive, so it must return before the lock below
    // is taken.
    const quint64 id = m_shared->reserve(abort);
    // The thread must be in the map before its completion can look for it.
    std::lock_guard lock(m_shared->mutex);
    // The lambda owns the body and options, which runPost uses by reference throughout the
    // transfer.
    m_shared->threads.emplace(id, std::thread([this, id, url, body = std::move(body), options = std::move(options),
                                               abort, done = std::move(done), shared = m_shared]() mutable {
        ::pthread_setname_np(::pthread_self(), "pelvane-http");
        HttpResult result = runPost(url, body, options, *abort);
        QMetaObject::invokeMethod(
            this,
            [shared, id, done = std::move(done), result = std::move(result)]() mutable {
                // The thread only has to return at this point, so the join is short. done comes
                // last, after the request has left both maps.
                shared->finish(id);
                if (done) done(std::move(result));
            },
            Qt::QueuedConnection);
    }));
}

void HttpClient::download(DownloadRequest request, std::function<void(qint64)> progress,
                          std::function<void(DownloadResult)> done) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    const quint64 id = m_shared->reserve(abort);
    std::lock_guard lock(m_shared->mutex);
    m_shared->threads.emplace(id, std::thread([this, id, request = std::move(request), progress = std::move(progress),
                                               abort, done = std::move(done), shared = m_shared]() mutable {
        ::pthread_setname_np(::pthread_self(), "pelvane-http");
        // Called on the request's thread, so it passes each count on to the client's thread. The
        // completion is queued after them by the same thread and therefore arrives last.
        auto report = [this, progress](qint64 bytes) {
            if (!progress) return;
            QMetaObject::invokeMethod(this, [progress, bytes] { progress(bytes); }, Qt::QueuedConnection);
        };
        DownloadResult result = runDownload(request, report, *abort);
        QMetaObject::invokeMethod(
            this,
            [shared, id, done = std::move(done), result = std::move(result)]() mutable {
                shared->finish(id);
                if (done) done(std::move(result));
            },
            Qt::QueuedConnection);
    }));
}

}  // namespace pelvane::ui::updates
