// pelmora opcua serve's address space: a folder Pelmora under Objects with
// one variable per entry of the watch list, read from the device whenever a
// client reads it or a monitored item samples it, and written by users
// when --allow-write allows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <open62541.h>

#include "serve/watch_list.h"

namespace pelmora::tool {

class AddressSpace {
public:
    struct Variable {
        const WatchEntry *entry = nullptr;
        int lastStatus = 0;  // of the last read, for the log's changes
        bool adding = true;  // while the node is being made
    };

    AddressSpace(const std::vector<WatchEntry> &list, bool allowWrite, std::uint64_t interval);

    // The folder and its variables, their values through 'source' (whose
    // node context is the Variable).
    void AddNodes(UA_Server *server, const UA_DataSource &source);

    // The list's variable of the node, or nullptr.
    Variable *Find(const UA_NodeId *id);

    // A read of the device, with the time it was taken; a failure as the
    // status that fits, and in the log when it differs from the last one.
    static UA_StatusCode Read(Variable &variable, bool includeSourceTimestamp,
                              const UA_NumericRange *range, UA_DataValue *value);

    // A user's write: a scalar of the variable's own type, with no status or
    // timestamps of its own, written to the device as it is.
    static UA_StatusCode Write(Variable &variable, const UA_NumericRange *range,
                               const UA_DataValue *data);

private:
    void AddUnit(UA_Server *server, const UA_NodeId &variable, const WatchEntry &entry);

    bool allowWrite_;
    std::uint64_t interval_;
    std::vector<WatchEntry> order_;
    std::map<std::string, std::unique_ptr<Variable>> variables_;
};

}  // namespace pelmora::tool
