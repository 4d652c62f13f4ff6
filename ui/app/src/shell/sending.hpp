#pragma once
// The send tab's selection and its staged draft, the ways to fill it (pickers, typed text,
// dropped paths) and the send itself. GUI thread.

#include <pelvane/ui/desktop/selection_entry.hpp>
#include <pelvane/ui/models/list_models.hpp>
#include <pelvane/ui/models/transfer_models.hpp>

#include <QObject>
#include <QVariantList>

#include <functional>
#include <optional>

namespace pelvane::app::shell {

struct ShellContext;

class SendingController : public QObject {
    Q_OBJECT
public:
    explicit SendingController(ShellContext& context, QObject* parent = nullptr);
    ~SendingController() override;

    ui::models::RecordListModel* groups() const;
    const QList<ui::models::SelectedFileMetadata>& selection() const { return selection_; }
    const std::optional<QString>& pendingDraft() const { return pending_draft_; }
    QString heading() const;
    QString size() const;
    QVariantList rows() const;
    bool expanded() const { return expanded_; }
    void setExpanded(bool expanded);

    void replaceSelection(QList<ui::models::SelectedFileMetadata> entries);
    void appendSelection(QList<ui::models::SelectedFileMetadata> entries, std::function<void(bool)> done = {});
    // Picked entries: a full selection reports the limit on the controller.
    void appendPicked(QList<ui::models::SelectedFileMetadata> entries);
    void removeItems(const QList<ui::models::SelectedFileMetadata>& entries);
    void removeGroup(const QString& groupName);
    // A staged file (typed text, clipboard contents, a screenshot) replaces the selection and
    // is deleted when it leaves it unsent.
    void stageDraft(QList<ui::models::SelectedFileMetadata> entries, const QString& draftPath);
    void stageDraft(const ui::desktop::SelectionEntry& entry);
    // The page goes: the selection is released and its draft deleted.
    void release();

    void chooseFiles();
    void chooseDirectory();
    void submitText(const QString& text);
    void dropPaths(const QStringList& paths);
    void sendTo(const QString& deviceId);

signals:
    void selectionChanged();
    void snackBar(const QString& text, bool replace);
    void tabRequested(int tab);
    void detailsWanted(const QString& transferId);

private:
    void onPicked(std::optional<QList<ui::models::SelectedFileMetadata>> picked);
    void setSelection(QList<ui::models::SelectedFileMetadata> entries);

    ShellContext& ctx_;
    QList<ui::models::SelectedFileMetadata> selection_;
    std::optional<QString> pending_draft_;
    bool expanded_ = false;
    mutable ui::models::SendSelectionGroupListModel groups_;
};

ui::models::SelectedFileMetadata toMetadata(const ui::desktop::SelectionEntry& entry);
QList<ui::models::SelectedFileMetadata> toMetadata(const std::vector<ui::desktop::SelectionEntry>& entries);

}  // namespace pelvane::app::shell
