/*
 * Drives the update cycle: it learns the build and channel from the host, asks the service for a
 * notice, turns that into an action, and starts a download or raises a prompt. initialize() comes
 * first, because check() returns at once without a channel; it clears leftovers and restores the
 * last dismissal before the launch check. File work goes through one serial worker, and results
 * come back as callbacks. A check also sends pending action counts, and failed actions follow in
 * separate reports that run one at a time through a chain.
 */
#include "pelvane/ui/updates/update_controller.hpp"

#include <pelvane/ui/crypto/service_cipher.hpp>
#include <pelvane/ui/localization/app_locale.hpp>
#include <pelvane/ui/localization/locale_controller.hpp>

#include <nlohmann/json.hpp>

#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>

#include <unistd.h>

#include "controller_ops.hpp"
#include "environment.hpp"
#include "files.hpp"

namespace pelvane::ui::updates {

namespace {

constexpr qint64 kMaxDidFile = 64;
constexpr qint64 kMaxDismissalFile = 64;

// Stricter than a prefix parse, so "12a" and empty text give nullopt, but a sign is accepted: "-5"
// gives -5. Callers check the range themselves.
std::optional<qint64> decimal(const QString& text) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// The reply's entries as text, whatever their type.
VersionReply textMap(const channels::Value& value) {
    VersionReply out;
    const auto* map = value.asMap();
    // A reply that is no map gives an empty result, which initialize() then reads as build 0.
    if (!map) return out;
    // Brings the scalar types to text, so a build sent as the integer 42 or the string "42" reads
    // the same later. Other types give a null string.
    auto text = [](const channels::Value& v) -> QString {
        if (const auto* s = v.string()) return QString::fromStdString(*s);
        if (const auto i = v.integer()) return QString::number(*i);
        if (const auto b = v.boolean()) return *b ? QStringLiteral("true") : QStringLiteral("false");
        if (const auto d = v.float64()) return QString::number(*d);
        return QString();
    };
    for (const auto& [key, entry] : *map) out.insert(text(key), text(entry));
    return out;
}

QString systemLocaleTag() {
    if (const auto locale = localization::system_locale()) return QString::fromStdString(locale->language_tag());
    // Qt names locales with an underscore, so "de_DE" becomes the tag "de-DE".
    return QLocale::system().name().replace(u'_', u'-');
}

}  // namespace

// ---- Ops: host calls ----

void UpdateController::Ops::invoke(UpdateController* self, const char* channel, const char* method,
                                   std::function<void(std::optional<channels::Value>)> done) {
    if (!self->m_options.ui) {
        // Queued rather than called directly, so without a host the callback still runs after
        // invoke() has returned. With self as the context, Qt drops the call if the controller is
        // destroyed first.
        QMetaObject::invokeMethod(self, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    channels::MethodChannel(*self->m_options.ui, channel)
        .invokeMethod(
            method, {},
            [done](channels::MethodResponse response) {
                // A failed call and an absent host look the same to callers: both give nullopt.
                if (response.ok())
                    done(std::move(response.value));
                else
                    done(std::nullopt);
            },
            self);
}

HandoffInput UpdateController::Ops::handoffInput(UpdateController* self, bool relaunch) {
    // Collects the values at the moment of the call, including the id of the running process.
    // Without a channel the package name falls back to the one for linuxWebsite.
    return HandoffInput{support(self), self->m_options.executablePath(),
                        packageFileName(self->m_channel.value_or(UpdateChannel::linuxWebsite)),
                        static_cast<qint64>(::getpid()), self->m_stagedBuild, relaunch};
}

// ---- construction ----

UpdateController::UpdateController(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    // Unset functions get defaults here, so later code calls them without a null check. The ui
    // pointer may stay null; Ops::invoke() handles that.
    if (!m_options.supportDirectory) m_options.supportDirectory = defaultSupportDirectory;
    if (!m_options.clock) m_options.clock = defaultClock;
    if (!m_options.executablePath) m_options.executablePath = install::defaultExecutablePath;
    if (!m_options.openUrl) m_options.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // The default ignores the host's reply. It is still consulted only for a build of at least 1.
    if (!m_options.resolveChannel)
        m_options.resolveChannel = [](const VersionReply&) { return std::optional(UpdateChannel::linuxWebsite); };
    m_service = m_options.service ? *m_options.service : ServiceEndpoint::current();
    m_http = std::make_unique<HttpClient>();
    if (!m_options.fetch) {
        // Reduces an HTTP result to three outcomes that afterCheck() relies on: the body for 200,
        // an empty array for 404 meaning no notice, and nullopt for anything else.
        m_options.fetch = [this](const QUrl& url, const QByteArray& body, FetchDone done) {
            HttpOptions options;
            options.connectTimeout = std::chrono::milliseconds(10000);
            options.caFile = m_service.caFile;
            m_http->post(url, body, options, [done](HttpResult result) {
                if (result.completed && result.status == 200)
                    done(result.body);
                else if (result.completed && result.status == 404)
                    done(QByteArray());
                else
                    done(std::nullopt);
            });
        };
    }
    // Built after the defaults are filled in, so both stores receive callable functions.
    StoreEnvironment stores{m_options.supportDirectory, m_options.clock};
    m_actions = std::make_unique<ActionCounter>(stores);
    m_actionDetails = std::make_unique<ActionDetailStore>(stores);
    m_worker = std::make_unique<SerialWorker>("pelvane-updates");
    // Only the interval is set here; initialize() starts the timer after the launch check.
    m_timer.setInterval(m_options.checkInterval);
    connect(&m_timer, &QTimer::timeout, this, [this] { check(false, false); });
}

UpdateController::~UpdateController() {
    // The HTTP client goes first. The worker then finishes its queued jobs and joins while the
    // other members still exist.
    m_http->abortAll();
    m_http.reset();
    m_worker.reset();
}

void UpdateController::setTransferActive(std::function<bool()> predicate) { m_transferActive = std::move(predicate); }

// ---- initialize ----

void UpdateController::initialize(std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    if (m_initialized) return finish();
    // Set at the start, so a second call during the first one finishes at once and does not wait
    // for it.
    m_initialized = true;
    Ops::invoke(this, "pelvane/desktop", "applicationVersion", [this, finish](std::optional<channels::Value> reply) {
        const VersionReply map = reply ? textMap(*reply) : VersionReply();
        m_currentVersion = map.value(QStringLiteral("version"));
        // A missing or non-numeric build becomes 0.
        m_currentBuild = decimal(map.value(QStringLiteral("build"))).value_or(0);
        m_osVersion = map.value(QStringLiteral("osVersion"));
        m_model = map.value(QStringLiteral("model"));
        m_arch = map.value(QStringLiteral("arch"));
        // A build below 1 counts as unknown and leaves the channel empty. configured() then
        // finishes early and check() sends nothing.
        m_channel = m_currentBuild < 1 ? std::nullopt : m_options.resolveChannel(map);

        // The steps are nested because each must end before the next starts: remove the stable
        // folder, clean up on website channels, read the dismissal, run the launch check, start
        // the timer.
        auto configured = [this, finish] {
            notify();
            if (!m_channel) return finish();
            const QString support = Ops::support(this);
            Ops::onWorker<bool>(
                this,
                [support] {
                    (void)files::removeEntry(QDir(support).filePath(kStableFolder));
                    return true;
                },
                [this, finish](bool) {
                    auto afterCleanup = [this, finish] {
                        const QString support = Ops::support(this);
                        Ops::onWorker<std::optional<Dismissal>>(
                            this,
                            [support]() -> std::optional<Dismissal> {
                                // The file holds what postpone() writes, build and seconds
                                // separated by a blank, for example "57 1700000000". A missing or
                                // malformed file means no dismissal; parts after the second are
                                // ignored.
                                const auto bytes = files::readUpTo(QDir(support).filePath(kDismissalFile), kMaxDismissalFile);
                                if (!bytes) return std::nullopt;
                                const QStringList parts = QString::fromUtf8(*bytes).split(u' ');
                                if (parts.size() < 2) return std::nullopt;
                                const auto build = decimal(parts[0]);
                                const auto seconds = decimal(parts[1]);
                                if (!build || !seconds) return std::nullopt;
                                return Dismissal{*build, *seconds};
                            },
                            [this, finish](std::optional<Dismissal> dismissal) {
                                // Must be in place before check(), because evaluate() is given the
                                // dismissal.
                                m_dismissal = dismissal;
                                // With the launch check turned off, the timer is not started here
                                // either.
                                if (!m_options.launchCheck) return finish();
                                check(true, false, [this, finish] {
                                    // The first interval counts from the end of the launch check,
                                    // not from program start.
                                    m_timer.start();
                                    finish();
                                });
                            });
                    };
                    if (websiteChannel())
                        Ops::startupCleanup(this, afterCleanup);
                    else
                        afterCleanup();
                });
        };
        // Settled before configured() runs, because afterCheck() reads m_canSelfUpdate to choose
        // between downloading and prompting.
        if (m_channel == UpdateChannel::linuxWebsite) {
            const QString executable = m_options.executablePath();
            Ops::onWorker<bool>(
                this, [executable] { return install::canSelfUpdateLinux(executable, ::getpid()); },
                [this, configured](bool can) {
                    m_canSelfUpdate = can;
                    configured();
                });
        } else {
            configured();
        }
    });
}

// ---- check ----

void UpdateController::check(bool launch, bool manual, std::function<void()> done) {
    // A check requested during other work is dropped, not queued. done still runs, so it does not
    // prove that a request was sent.
    if (!m_channel || busy()) {
        if (done) done();
        return;
    }
    // Stays set across the asynchronous steps until afterCheck() clears it on either of its paths.
    m_checking = true;
    m_error.reset();
    notify();
    // manual wins over launch if both are set; the timer passes neither and is sent as "auto".
    const QString trigger =
        manual ? QStringLiteral("manual") : launch ? QStringLiteral("launch") : QStringLiteral("auto");
    Ops::sendNotice(this, trigger, [this, manual, done](std::optional<QByteArray> reply) {
        // Started whether or not the notice arrived, and not waited for.
        reportFailures();
        Ops::afterCheck(this, manual, std::move(reply), done);
    });
}

// Tells three replies apart: nullopt is a failed check, an empty one means no notice, and one with
// content must parse or the check counts as failed.
void UpdateController::Ops::afterCheck(UpdateController* self, bool manual, std::optional<QByteArray> reply,
                                       std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    std::optional<UpdateNotice> notice;
    if (reply && !reply->isEmpty()) notice = UpdateNotice::parse(*reply);
    self->m_checkFailed = !reply || (!reply->isEmpty() && !notice);
    // A failed check leaves the earlier notice and action as they were, so a known update is not
    // lost to a network error.
    if (self->m_checkFailed) {
        self->m_checking = false;
        self->notify();
        return finish();
    }
    self->m_checked = true;
    // An empty reply clears an earlier notice, and the action becomes none with it.
    self->m_notice = notice;
    self->m_action = notice ? notice->evaluate(self->m_currentBuild, self->m_dismissal, manual,
                                               self->m_options.clock().toSecsSinceEpoch())
                            : UpdateAction::none;
    self->m_checking = false;
    self->notify();
    // Other actions, such as silenced, neither download nor prompt.
    if (self->m_action != UpdateAction::optional && self->m_action != UpdateAction::required) return finish();
    const auto channel = *self->m_channel;
    // Mac and Windows website builds always qualify; a Linux one does so only if initialize()
    // found that it can replace itself.
    const bool downloadsItself = channel == UpdateChannel::macWebsite || channel == UpdateChannel::windowsWebsite ||
                                 (channel == UpdateChannel::linuxWebsite && self->m_canSelfUpdate);
    if (downloadsItself) return self->download(finish);
    // Reached when the user has to act. Website channels raise the prompt for optional and
    // required updates, other channels for optional ones only. A manual check raises none, as
    // checkManually() reports by signal.
    if (!manual && (isWebsiteChannel(channel) || self->m_action == UpdateAction::optional)) {
        self->m_availablePromptPending = true;
        self->notify();
    }
    finish();
}

// ---- requests ----

Json UpdateController::Ops::clientFields(UpdateController* self, const QString& did) {
    // Needs m_channel to be set, since it is dereferenced below. check() and reportFailures() both
    // test it before they get here.
    Json fields = Json::object();
    fields["Channel"] = wireName(*self->m_channel).toStdString();
    fields["Did"] = did.toStdString();
    fields["Ver"] = self->m_currentVersion.toStdString();
    fields["VerCode"] = static_cast<std::int64_t>(self->m_currentBuild);
    fields["Os"] = "linux";
    // The kernel version stands in when the host named no system version.
    fields["OsVer"] = (self->m_osVersion.isEmpty() ? QSysInfo::kernelVersion() : self->m_osVersion).toStdString();
    fields["Model"] = self->m_model.toStdString();
    fields["Arch"] = self->m_arch.toStdString();
    return fields;
}

// Only the inner object is encrypted; the outer one carries it under "Data" next to a plain format
// number.
QByteArray UpdateController::Ops::envelope(const Json& inner) {
    Json outer = Json::object();
    outer["Ver"] = 1;
    outer["Data"] = crypto::encrypt_json_payload(inner);
    return QByteArray::fromStdString(outer.dump());
}

void UpdateController::Ops::sendNotice(UpdateController* self, const QString& trigger,
                                       std::function<void(std::optional<QByteArray>)> done) {
    const auto url = self->m_service.url(QStringLiteral("/v1/update/notice.php"));
    if (!url) {
        // With no reachable service the answer is a queued nullopt, which afterCheck() counts as a
        // failed check.
        QMetaObject::invokeMethod(self, [done] { done(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    // Gathers the request in stages, each with its own callback: device id, stored language,
    // action counts, detail figures. Only then is it encrypted and sent.
    self->ensureDid([self, trigger, done, url = *url](QString did) {
        const QString folder = support(self);
        Ops::onWorker<QString>(
            self,
            [folder] {
                const auto stored = localization::LocaleController::storedOverride(folder);
                // "system" tells the service that no language was chosen in the app.
                return stored ? QString::fromStdString(stored->language_tag()) : QStringLiteral("system");
            },
            [self, trigger, done, url, did](QString appLocale) {
                self->m_actions->pending([self, trigger, done, url, did, appLocale](const Json& counts) {
                    // Passing false asks for the figures that go with a notice; reportFailures()
                    // passes true for its items.
                    self->m_actionDetails->pending(false, [=](const Json& figures) {
                        Json inner = clientFields(self, did);
                        inner["Locale"] = systemLocaleTag().toStdString();
                        inner["TimeZone"] = utcOffsetLabel(self->m_options.clock().offsetFromUtc()).toStdString();
                        inner["AppLocale"] = appLocale.toStdString();
                        inner["Trigger"] = trigger.toStdString();
                        if (!counts.empty()) inner["Acts"] = counts;
                        if (!figures.empty()) inner["ActDetails"] = figures;
                        self->m_options.fetch(url, envelope(inner), [self, done, counts, figures](auto reply) {
                            // Any reply counts as delivery, even an empty one. The same snapshots
                            // that were sent are acknowledged, not whatever is pending by now;
                            // without a reply nothing is acknowledged.
                            if (reply) {
                                self->m_actions->acknowledge(counts);
                                self->m_actionDetails->acknowledge(figures);
                            }
                            done(std::move(reply));
                        });
                    });
                });
            });
    });
}

void UpdateController::reportFailures(std::function<void()> done) {
    // Reports are chained so that the next one asks for pending items only after the previous one
    // has finished, acknowledgement included. Otherwise two could send the same items.
    m_reportChain.push_back([this, done](std::function<void()> next) {
        auto finish = [done, next] {
            if (done) done();
            next();
        };
        const auto url = m_service.url(QStringLiteral("/v1/update/report.php"));
        // Tested when the step runs, not when it is queued. Each early exit must still call
        // finish, or the chain would stop.
        if (!m_channel || !url) return finish();
        m_actionDetails->pending(true, [this, finish, url = *url](const Json& items) {
            if (items.empty()) return finish();
            ensureDid([this, finish, url, items](QString did) {
                Json inner = Ops::clientFields(this, did);
                inner["Act"] = "fail";
                inner["Items"] = items;
                m_options.fetch(url, Ops::envelope(inner), [this, finish, items](std::optional<QByteArray> reply) {
                    // Stricter than for a notice: an empty body, which the default fetch gives for
                    // 404, does not acknowledge the items.
                    if (reply && !reply->isEmpty())
                        m_actionDetails->acknowledge(items, finish);
                    else
                        finish();
                });
            });
        });
    });
    // A running chain picks up the new step by itself.
    if (!m_reportRunning) Ops::runNextReport(this);
}

void UpdateController::Ops::runNextReport(UpdateController* self) {
    if (self->m_reportChain.empty()) {
        self->m_reportRunning = false;
        // Moved out first, because a waiter may add to m_reportWaiters while the loop runs.
        auto waiters = std::move(self->m_reportWaiters);
        self->m_reportWaiters.clear();
        for (auto& waiter : waiters) waiter();
        return;
    }
    self->m_reportRunning = true;
    // Taken off the queue before it runs, so a step that calls reportFailures() appends behind it
    // without disturbing it.
    auto step = std::move(self->m_reportChain.front());
    self->m_reportChain.pop_front();
    // The next step starts from the event loop, so a long chain does not nest.
    step([self] { QMetaObject::invokeMethod(self, [self] { runNextReport(self); }, Qt::QueuedConnection); });
}

// Waits in turn for the reports, both stores and the worker. The empty worker job serves as a
// marker behind the work already posted.
void UpdateController::whenIdle(std::function<void()> done) {
    if (m_reportRunning || !m_reportChain.empty()) {
        m_reportWaiters.push_back([this, done] { whenIdle(done); });
        return;
    }
    m_actions->whenIdle([this, done] {
        m_actionDetails->whenIdle([this, done] {
            Ops::onWorker<bool>(
                this, [] { return true; },
                [this, done](bool) {
                    // A report may have started during the waiting, so the state is tested again
                    // and the whole wait repeated if needed.
                    if (m_reportRunning || !m_reportChain.empty())
                        whenIdle(done);
                    else if (done)
                        done();
                });
        });
    });
}

// ---- device id ----

void UpdateController::ensureDid(std::function<void(QString)> done) {
    // Once the id is known, done runs directly inside this call; the first time it waits for the
    // worker.
    if (m_deviceId) {
        done(*m_deviceId);
        return;
    }
    const QString support = Ops::support(this);
    Ops::onWorker<QString>(
        this,
        [support] {
            static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z]{12}$"));
            const QString path = QDir(support).filePath(kDidFile);
            if (const auto bytes = files::readUpTo(path, kMaxDidFile)) {
                const QString text = QString::fromUtf8(*bytes).trimmed();
                if (pattern.match(text).hasMatch()) return text;
            }
            // Reached when the file is missing or does not hold exactly twelve letters or digits.
            // If the new id cannot be stored, it still serves for this run.
            const QString id = QString::fromStdString(crypto::generate_short_id());
            if (!support.isEmpty()) (void)files::writeReplacing(path, id.toUtf8());
            return id;
        },
        [this, done](QString id) {
            // Two early calls can both reach the worker, and each may generate an id if the file
            // cannot be written. The first result is kept and handed to both callers.
            if (!m_deviceId) m_deviceId = id;
            done(*m_deviceId);
        });
}

void UpdateController::requestDeviceId() {
    ensureDid([this](QString id) { emit deviceIdReady(id); });
}

// ---- postpone and prompts ----

void UpdateController::postpone(std::function<void()> done) {
    // Only an optional update can be put off; a required one stays as it is.
    if (!m_notice || m_action != UpdateAction::optional) {
        if (done) done();
        return;
    }
    // Recorded in memory before the write, so the postponement holds for this run even if the file
    // cannot be written. It names the build it applies to.
    m_dismissal = Dismissal{m_notice->build(), m_options.clock().toSecsSinceEpoch()};
    m_action = UpdateAction::silenced;
    notify();
    const QString path = QDir(Ops::support(this)).filePath(kDismissalFile);
    // Same layout as initialize() reads: build, blank, seconds.
    const QByteArray text = QByteArray::number(m_dismissal->build) + ' ' + QByteArray::number(m_dismissal->seconds);
    Ops::onWorker<bool>(
        this, [path, text] { return files::writeDirect(path, text); },
        [done](bool) {
            if (done) done();
        });
}

bool UpdateController::takeAvailablePrompt() {
    // The notice may have been withdrawn by a later check since the flag was raised, so the
    // current state is tested as well.
    const bool answer = m_availablePromptPending && m_notice && m_action != UpdateAction::none;
    // Cleared whatever the answer, so one raised flag yields at most one prompt.
    m_availablePromptPending = false;
    return answer;
}

bool UpdateController::takeReadyPrompt() {
    // Works like takeAvailablePrompt(), but depends on a staged package instead of a notice.
    const bool answer = m_readyPromptPending && staged();
    m_readyPromptPending = false;
    return answer;
}

void UpdateController::checkManually() {
    check(false, true, [this] {
        QString key;
        // The key stays empty when a notice with an action is present. Otherwise it tells a failed
        // check from an up-to-date build.
        if (!m_notice || m_action == UpdateAction::none)
            key = m_checkFailed ? QStringLiteral("updateFailed") : QStringLiteral("updateCurrent");
        emit manualCheckFinished(key);
    });
}

QString UpdateController::errorMessageKey(const QString& code) {
    if (code == QLatin1String("waiting")) return QStringLiteral("updateWaiting");
    if (code == QLatin1String("manual_install")) return QStringLiteral("updateManualInstall");
    if (code == QLatin1String("install_permission")) return QStringLiteral("updateInstallPermission");
    // Unlisted codes share the general failure text; an empty code means no error and gives no
    // key.
    return code.isEmpty() ? QString() : QStringLiteral("updateFailed");
}

QString UpdateController::storeOpenFailedKey(bool writeReview) {
    return writeReview ? QStringLiteral("rateAppOpenFailed") : QStringLiteral("updateStoreOpenFailed");
}

QString UpdateController::noticeMessage(const QString& localeTag) const {
    if (!m_notice) return {};
    // A notice without a message for this action and locale gives a null string, the same as no
    // notice.
    return m_notice->message(m_action, localeTag).value_or(QString());
}

}  // namespace pelvane::ui::updates
