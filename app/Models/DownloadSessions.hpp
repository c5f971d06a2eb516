#pragma once
// The download bookkeeping shared by the worker and whoever cancels: the running transfers' cancel
// flags ("sessions", keyed "<model id>.<file name>") and the models the user has cancelled.
// One short lock guards both; it is never held across a transfer or a wait.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sorvano {

class DownloadSessions {
public:
    /// One transfer's cancel flag, handed to the HTTP layer. Once raised it stays raised.
    using Session = std::shared_ptr<std::atomic<bool>>;

    static std::string sessionKey(const std::string& modelId, const std::string& filename) {
        return modelId + "." + filename;
    }

    bool isCancelled(const std::string& modelId) const;
    void markCancelled(const std::string& modelId);
    void clearCancelled(const std::string& modelId);

    /// Stores the session under the key, replacing any earlier one.
    void store(const std::string& key, Session session);
    /// Removes the key's entry when it is still this session.
    void remove(const std::string& key, const Session& session);
    /// Takes out every session whose key is the model id or begins with "<model id>.".
    std::vector<Session> takeActiveSessions(const std::string& modelId);
    size_t activeCount() const;

private:
    mutable std::mutex stateLock_;
    std::map<std::string, Session> activeSessions_;
    std::set<std::string> cancelledModelIds_;
};

}  // namespace sorvano
