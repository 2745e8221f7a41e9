#pragma once

// The app's stored state record (the preference "state") read back member by member: a member that
// cannot be read is left out, with a note of why, instead of failing the whole record.

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/models.h"

namespace tovra {

// The members that could be read; an absent or null member is none.
struct StoredState
{
    std::vector<std::shared_ptr<Subscription>> subs;
    std::optional<QString> selectedId;
    std::optional<QString> selectedName;
    std::optional<SplitSettings> split;
    std::optional<bool> autoConnect;
    std::optional<QString> theme;
    std::optional<AdvancedSettings> advanced;
    std::optional<bool> devMenu;
    std::optional<int> skipUpdate;
    std::optional<bool> showFps;
    QStringList problems;  // "member: why", or why the whole text could not be read
};

// Never throws: text beyond the limits of outside JSON, or no JSON object, gives no members and one
// problem.
StoredState readStoredState(const QString& text);

}  // namespace tovra
