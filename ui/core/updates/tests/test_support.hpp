#pragma once
// What the update client's tests share: the python3 HTTPS fake service with a certificate
// made by openssl, an in-process host on "pelvane/desktop", waiting on the event loop.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/updates/service_http.hpp>

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelvane::ui::updates::testing {

using OrderedJson = nlohmann::ordered_json;

// Runs the event loop until `condition` holds or `ms` passed; whether it holds.
bool waitFor(const std::function<bool()>& condition, int ms = 60000);
// Runs the event loop until `start` calls its completion; false when it never does.
bool await(const std::function<void(std::function<void()>)>& start, int ms = 60000);

// Output of a program given `input` on stdin; none when it could not run or failed.
std::optional<QByteArray> runProgram(const QString& program, const QStringList& arguments, const QByteArray& input = {});

// True under CI=true, where a test that cannot run fails instead of skipping.
bool underCi();

class FakeService {
public:
    FakeService() = default;
    ~FakeService();

    // Makes the certificate and starts the server once; whether it runs.
    bool start();
    bool ok() const { return m_ok; }
    const QString& problem() const { return m_problem; }
    QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    QString caFile() const { return m_dir.filePath(QStringLiteral("cert.pem")); }
    QString dir() const { return m_dir.path(); }
    ServiceEndpoint endpoint() const { return ServiceEndpoint{base(), caFile()}; }

    // The rule for a path (see fake_service.py), replacing an earlier one.
    void setRule(const std::string& path, const nlohmann::json& rule);
    void clearRules();
    // Every request so far (as logged), or those of one path.
    std::vector<nlohmann::json> requests(const std::string& path = {}) const;
    void clearRequests();

private:
    void writeControl();

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    bool m_ok = false;
    QString m_problem;
    nlohmann::json m_rules = nlohmann::json::object();
};

// Skips (or, under CI, fails) a test whose fake service did not start.
#define REQUIRE_SERVICE(service)                                                          \
    do {                                                                                  \
        if (!(service).start()) {                                                         \
            if (::pelvane::ui::updates::testing::underCi()) FAIL() << (service).problem().toStdString(); \
            GTEST_SKIP() << (service).problem().toStdString();                            \
        }                                                                                 \
    } while (false)

// The host's side of "pelvane/desktop": "applicationVersion" with the given entries,
// "applyUpdate" and "requestInAppReview" as set; every call's method is kept in `calls`.
class DesktopHost {
public:
    explicit DesktopHost(channels::Messenger& messenger);
    std::map<std::string, std::string> version{{"version", "1.0.0"}, {"build", "10"}, {"appStoreReceipt", "false"},
                                               {"updaterHelper", "true"}, {"osVersion", "6.1.0"},
                                               {"model", "Test Model"}, {"arch", "x86_64"}};
    bool versionAnswers = true;
    std::string applyError;  // empty: success; "-": no handler
    bool reviewAnswer = true;
    std::vector<std::string> calls;

private:
    channels::Messenger& m_messenger;
};

}  // namespace pelvane::ui::updates::testing
