/*
 * Turns callback-style code into blocking calls by pumping the Qt event loop, and gives the tests
 * a server and a host to talk to. The server is a python3 child that shares a temporary folder
 * with the test: rules are written to control.json, logged requests are read from requests.jsonl,
 * and the port arrives once on the child's stdout. The base address is therefore useful only after
 * `start` has succeeded, while rules may be set earlier because `start` writes them out. The host
 * lives in the test process and answers from fields that a test can change between calls.
 */
#include "test_support.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <fstream>

namespace pelvane::ui::updates::testing {

// The condition is tested before the deadline, so one that already holds succeeds even with `ms`
// at 0, and one that turns true in the last round still counts. It can run twice in a round, so it
// should be cheap and free of side effects.
bool waitFor(const std::function<bool()>& condition, int ms) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // `processEvents` returns at once when nothing is pending; the short sleep keeps the loop
        // from using a full core.
        if (!condition()) QThread::msleep(2);
    }
    return true;
}

bool await(const std::function<void(std::function<void()>)>& start, int ms) {
    // The flag is shared, not local, because the completion may still be called after a timeout
    // has ended this function.
    auto finished = std::make_shared<bool>(false);
    start([finished] { *finished = true; });
    return waitFor([finished] { return *finished; }, ms);
}

std::optional<QByteArray> runProgram(const QString& program, const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(30000)) return std::nullopt;
    process.write(input);
    // Signals end of input. A program that reads stdin to its end would otherwise wait until the
    // 60 second limit.
    process.closeWriteChannel();
    // The exit status is tested before the code, since the code means nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

bool underCi() { return qEnvironmentVariable("CI") == QLatin1String("true"); }

bool FakeService::start() {
    // The first outcome sticks, success or failure. After a failure, later tests get the stored
    // problem at once instead of going through the waits again.
    if (m_ok || !m_problem.isEmpty()) return m_ok;
    if (!m_dir.isValid()) {
        m_problem = QStringLiteral("no temporary folder");
        return false;
    }
    const QString cert = caFile();
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    // The certificate is self-signed, so one file serves as both the server's certificate and the
    // client's CA file. Clients match an IP address against subjectAltName, so the common name
    // alone would not do.
    if (!runProgram(QStringLiteral("openssl"),
                    {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                     QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                     QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")})) {
        m_problem = QStringLiteral("openssl req could not make the test certificate");
        return false;
    }
    // Written before the child starts, so that the control file exists from its first moment and
    // holds rules set before `start`.
    writeControl();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("python3"),
                     {QStringLiteral(PELVANE_FAKE_SERVICE), QStringLiteral("--cert"), cert, QStringLiteral("--key"), key,
                      QStringLiteral("--control"), m_dir.filePath(QStringLiteral("control.json")),
                      QStringLiteral("--log"), m_dir.filePath(QStringLiteral("requests.jsonl")),
                      QStringLiteral("--label"), QStringLiteral(PELVANE_TEST_KEY_LABEL),
                      QStringLiteral("--enc-prefix"), QStringLiteral(PELVANE_TEST_ENC_PREFIX),
                      QStringLiteral("--mac-prefix"), QStringLiteral(PELVANE_TEST_MAC_PREFIX),
                      QStringLiteral("--lifetime"), QStringLiteral("900")});
    if (!m_process->waitForStarted(30000)) {
        m_problem = QStringLiteral("python3 did not start");
        return false;
    }
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    // The port line may come in pieces, so output is gathered up to a newline. A quiet second is
    // no failure while the child runs; the loop gives up early only when it has stopped.
    while (!line.contains('\n') && timer.elapsed() < 60000) {
        if (!m_process->waitForReadyRead(1000) && m_process->state() != QProcess::Running) break;
        line += m_process->readAllStandardOutput();
    }
    if (!line.startsWith("port ")) {
        m_problem = QStringLiteral("the fake service did not report its port");
        return false;
    }
    // "port 40321\n" loses its first five characters and the newline, giving 40321. Text that is
    // not a number gives 0, which the next check rejects.
    m_port = line.mid(5).trimmed().toInt();
    m_ok = m_port > 0;
    if (!m_ok) m_problem = QStringLiteral("the fake service gave no port");
    return m_ok;
}

// The child gets ten seconds to end after its stdin closes, and is killed only if it doesn't. This
// runs before the members are destroyed, so the temporary folder is still there meanwhile.
FakeService::~FakeService() {
    if (!m_process) return;
    m_process->closeWriteChannel();
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
}

void FakeService::writeControl() {
    // The unnamed stream is closed at the end of this statement, so the text is complete before
    // the rename gives it its real name. The old file is removed first because `QFile::rename`
    // does not overwrite.
    std::ofstream(m_dir.filePath(QStringLiteral("control.json.tmp")).toStdString()) << m_rules.dump();
    QFile::remove(m_dir.filePath(QStringLiteral("control.json")));
    QFile::rename(m_dir.filePath(QStringLiteral("control.json.tmp")), m_dir.filePath(QStringLiteral("control.json")));
}

void FakeService::setRule(const std::string& path, const nlohmann::json& rule) {
    m_rules[path] = rule;
    writeControl();
}

void FakeService::clearRules() {
    m_rules = nlohmann::json::object();
    writeControl();
}

std::vector<nlohmann::json> FakeService::requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(m_dir.filePath(QStringLiteral("requests.jsonl")).toStdString());
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions lets a line that is only partly written be skipped. A log
        // that does not exist yet simply gives no entries.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        if (path.empty() || entry.value("path", "") == path) out.push_back(std::move(entry));
    }
    return out;
}

void FakeService::clearRequests() { QFile::remove(m_dir.filePath(QStringLiteral("requests.jsonl"))); }

// The handler captures `this` and reads the fields at the time of each call, so the object must
// outlive the calls that the messenger can still deliver.
DesktopHost::DesktopHost(channels::Messenger& messenger) : m_messenger(messenger) {
    channels::MethodChannel(m_messenger.host(), "pelvane/desktop")
        .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
            // Recorded before the answer is chosen, so refused and unknown methods are listed too.
            calls.push_back(call.method);
            if (call.method == "applicationVersion") {
                if (!versionAnswers) return result.error("unavailable");
                channels::Map map;
                for (const auto& [key, value] : version) map.emplace_back(channels::Value(key), channels::Value(value));
                result.success(channels::Value(std::move(map)));
            } else if (call.method == "applyUpdate") {
                if (applyError.empty()) return result.success();
                if (applyError == "-") return result.notImplemented();
                result.error(applyError);
            } else if (call.method == "requestInAppReview") {
                result.success(channels::Value(reviewAnswer));
            } else {
                result.notImplemented();
            }
        });
}

}  // namespace pelvane::ui::updates::testing
