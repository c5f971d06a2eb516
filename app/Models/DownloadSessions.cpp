/*
 * Keeps the set of cancelled models and the running transfers' cancel flags behind one mutex, and
 * each method holds it for a single map or set operation. A worker stores its session before a
 * transfer and removes it afterwards. A canceller marks the model cancelled and takes its sessions
 * out so they can be raised.
 */
#include "Models/DownloadSessions.hpp"

namespace sorvano {

bool DownloadSessions::isCancelled(const std::string& modelId) const {
    std::lock_guard lock(stateLock_);
    return cancelledModelIds_.count(modelId) > 0;
}

void DownloadSessions::markCancelled(const std::string& modelId) {
    std::lock_guard lock(stateLock_);
    cancelledModelIds_.insert(modelId);
}

void DownloadSessions::clearCancelled(const std::string& modelId) {
    std::lock_guard lock(stateLock_);
    cancelledModelIds_.erase(modelId);
}

void DownloadSessions::store(const std::string& key, Session session) {
    std::lock_guard lock(stateLock_);
    activeSessions_[key] = std::move(session);
}

void DownloadSessions::remove(const std::string& key, const Session& session) {
    std::lock_guard lock(stateLock_);
    auto found = activeSessions_.find(key);
    // The comparison is by pointer identity, so a transfer that finishes late does not drop a
    // newer session stored under the same key.
    if (found != activeSessions_.end() && found->second == session) activeSessions_.erase(found);
}

std::vector<DownloadSessions::Session> DownloadSessions::takeActiveSessions(const std::string& modelId) {
    std::lock_guard lock(stateLock_);
    std::vector<Session> taken;
    const std::string prefix = modelId + ".";
    for (auto it = activeSessions_.begin(); it != activeSessions_.end();) {
        // The prefix includes the dot, so cancelling "susurra-small" takes
        // "susurra-small.vocab.txt" but not "susurra-small-x.vocab.txt".
        if (it->first == modelId || it->first.compare(0, prefix.size(), prefix) == 0) {
            taken.push_back(std::move(it->second));
            it = activeSessions_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

size_t DownloadSessions::activeCount() const {
    std::lock_guard lock(stateLock_);
    return activeSessions_.size();
}

}  // namespace sorvano
