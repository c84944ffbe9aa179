/*
 * Publishes the watch list as OPC UA variables and passes their reads and writes to the device.
 * The constructor makes a Variable per label, AddNodes creates the nodes with that Variable as
 * their context, and Find leads from a node id back to it. Read and Write are static and work on
 * the Variable they are given, whose lastStatus and adding flag carry the state between calls. A
 * failed read travels as a status inside the value, a failed write as the returned status.
 */
#include "opcua/address_space.h"

#include "access.h"
#include "commands/common.h"
#include "opcua/ua.h"
#include "output.h"
#include "pelmora.h"
#include "serve/sampling.h"

namespace pelmora::tool {

namespace {

using ua::Text;

// The OPC UA status of a failed call of the library.
UA_StatusCode StatusFor(int status)
{
    // A library status without a case of its own is reported as a device failure, so a new status
    // that means something else needs a case here.
    switch (status) {
    case StatusOk:
        return UA_STATUSCODE_GOOD;
    case StatusDeviceNotFound:
        return UA_STATUSCODE_BADNOTFOUND;
    case StatusOffsetInvalid:
        return UA_STATUSCODE_BADOUTOFRANGE;
    case StatusLoadLibraryFailed:  // no provider bound
    case StatusRuntimeNotRegistered:
    case StatusProviderFileNotFound:
    case StatusEntryPointMissing:
    case StatusRegistryReadError:
        return UA_STATUSCODE_BADNOCOMMUNICATION;
    case StatusOutOfMemory:
        return UA_STATUSCODE_BADOUTOFMEMORY;
    case StatusInvalidParameter:
        return UA_STATUSCODE_BADINTERNALERROR;
    default:  // the provider's own failures
        return UA_STATUSCODE_BADDEVICEFAILURE;
    }
}

// Serves both for the type a node declares and for the type Write demands, so the two cannot drift
// apart. Write compares the returned pointers themselves.
const UA_DataType *DataTypeOf(ValueType type)
{
    switch (type) {
    case ValueType::Byte:
        return &UA_TYPES[UA_TYPES_BYTE];
    case ValueType::Short:
        return &UA_TYPES[UA_TYPES_INT16];
    case ValueType::Int:
        return &UA_TYPES[UA_TYPES_INT32];
    case ValueType::Float:
        return &UA_TYPES[UA_TYPES_FLOAT];
    case ValueType::Double:
        return &UA_TYPES[UA_TYPES_DOUBLE];
    }
    return &UA_TYPES[UA_TYPES_INT32];
}

// Returns good even when the copy fails: the failure goes into the value's own status, and
// hasValue stays unset, so that the client gets a bad value instead of a good one without content.
UA_StatusCode SetValue(ValueType type, const Value &v, UA_DataValue *value)
{
    UA_StatusCode set = UA_STATUSCODE_GOOD;
    switch (type) {
    case ValueType::Byte: {
        // The integer may be negative, while an OPC UA Byte runs from 0 to 255: -56 goes out as
        // 200. Write does the reverse.
        const UA_Byte b = static_cast<UA_Byte>(v.integer);
        // Copied, because the variant outlives this local variable; the stack frees the copy with
        // the value.
        set = UA_Variant_setScalarCopy(&value->value, &b, &UA_TYPES[UA_TYPES_BYTE]);
        break;
    }
    case ValueType::Short: {
        const UA_Int16 s = static_cast<UA_Int16>(v.integer);
        set = UA_Variant_setScalarCopy(&value->value, &s, &UA_TYPES[UA_TYPES_INT16]);
        break;
    }
    case ValueType::Int: {
        const UA_Int32 i = v.integer;
        set = UA_Variant_setScalarCopy(&value->value, &i, &UA_TYPES[UA_TYPES_INT32]);
        break;
    }
    case ValueType::Float:
        set = UA_Variant_setScalarCopy(&value->value, &v.single, &UA_TYPES[UA_TYPES_FLOAT]);
        break;
    case ValueType::Double:
        set = UA_Variant_setScalarCopy(&value->value, &v.real, &UA_TYPES[UA_TYPES_DOUBLE]);
        break;
    }
    if (set != UA_STATUSCODE_GOOD) {
        value->hasStatus = true;
        value->status = set;
        return UA_STATUSCODE_GOOD;
    }
    value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

}  // namespace

AddressSpace::AddressSpace(const std::vector<WatchEntry> &list, bool allowWrite,
                           std::uint64_t interval)
    : allowWrite_(allowWrite), interval_(interval), order_(list)
{
    // The entries are pointed to in order_, this object's own copy, not in the caller's list.
    // order_ must therefore not grow or be reordered later, or the pointers would dangle.
    for (const WatchEntry &entry : order_) {
        auto variable = std::make_unique<Variable>();
        variable->entry = &entry;
        variables_.emplace(entry.label, std::move(variable));
    }
}

AddressSpace::Variable *AddressSpace::Find(const UA_NodeId *id)
{
    // The folder has a numeric id and ends here. A unit's property passes this test but is not
    // found below, since its id is no label.
    if (id == nullptr || id->namespaceIndex != 1 || id->identifierType != UA_NODEIDTYPE_STRING)
        return nullptr;
    const auto found = variables_.find(ua::ToString(id->identifier.string));
    return found == variables_.end() ? nullptr : found->second.get();
}

// Creates the folder first, as the variables name it as their parent, and the variables before
// their units for the same reason.
void AddressSpace::AddNodes(UA_Server *server, const UA_DataSource &source)
{
    UA_ObjectAttributes folder = UA_ObjectAttributes_default;
    folder.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("Pelmora"));
    folder.description = UA_LOCALIZEDTEXT(const_cast<char *>(""),
                                          const_cast<char *>("The watch list's values"));
    const UA_NodeId folderId = UA_NODEID_NUMERIC(1, 1);
    ua::Check(UA_Server_addObjectNode(server, folderId, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char *>("Pelmora")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr,
                                      nullptr),
              "the Pelmora folder");
    // A copy, so that the write callback can be taken out without changing the caller's source.
    // Without --allow-write the variables have neither the callback nor the write bit in their
    // access level.
    UA_DataSource variableSource = source;
    if (!allowWrite_)
        variableSource.write = nullptr;
    // Goes through order_ rather than variables_, because the map is sorted by label and would
    // lose the list's order.
    for (const WatchEntry &entry : order_) {
        Variable *variable = variables_.at(entry.label).get();
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        const std::string description = entry.deviceText + " at " + HexOffset(entry.offset) +
                                        " (" + TypeName(entry.type) + ")";
        attributes.displayName.text = Text(entry.label);
        attributes.description.text = Text(description);
        attributes.dataType = DataTypeOf(entry.type)->typeId;
        attributes.valueRank = UA_VALUERANK_SCALAR;
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
        if (allowWrite_)
            attributes.accessLevel |= UA_ACCESSLEVELMASK_WRITE;
        // In milliseconds, as OPC UA defines this attribute; it tells clients the shortest
        // interval at which sampling makes sense.
        attributes.minimumSamplingInterval = static_cast<double>(interval_);
        UA_QualifiedName browseName;
        browseName.namespaceIndex = 1;
        browseName.name = Text(entry.label);
        UA_NodeId id;
        id.namespaceIndex = 1;
        id.identifierType = UA_NODEIDTYPE_STRING;
        id.identifier.string = Text(entry.label);
        ua::Check(UA_Server_addDataSourceVariableNode(
                      server, id, folderId, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), browseName,
                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes,
                      variableSource, variable, nullptr),
                  "a variable");
        // Cleared after the add call has returned, because the stack's type check reads the node
        // during that call. From here on a read goes to the device.
        variable->adding = false;
        if (!entry.unit.empty())
            AddUnit(server, id, entry);
    }
}

// The entry's unit as the variable's EngineeringUnits property: the unit is
// the display name, with no unit id of a table.
void AddressSpace::AddUnit(UA_Server *server, const UA_NodeId &variable, const WatchEntry &entry)
{
    UA_EUInformation unit;
    UA_EUInformation_init(&unit);
    unit.unitId = -1;
    unit.displayName.text = Text(entry.unit);
    unit.description.text = Text(entry.unit);
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""),
                                              const_cast<char *>("EngineeringUnits"));
    attributes.dataType = UA_TYPES[UA_TYPES_EUINFORMATION].typeId;
    attributes.valueRank = UA_VALUERANK_SCALAR;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    // The variant borrows the local unit without copying it, so unit must live until the add call
    // below has made the node's own copy.
    UA_Variant_setScalar(&attributes.value, &unit, &UA_TYPES[UA_TYPES_EUINFORMATION]);
    // A label holds no dot, so this id is no label's.
    const std::string name = entry.label + ".EngineeringUnits";
    UA_NodeId id;
    id.namespaceIndex = 1;
    id.identifierType = UA_NODEIDTYPE_STRING;
    id.identifier.string = Text(name);
    ua::Check(UA_Server_addVariableNode(server, id, variable,
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
                                        UA_QUALIFIEDNAME(0, const_cast<char *>("EngineeringUnits")),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attributes,
                                        nullptr, nullptr),
              "a unit");
}

// Returns good in its own failure cases too, with the reason in value->status, so that a client
// sees which variable failed and why.
UA_StatusCode AddressSpace::Read(Variable &variable, bool includeSourceTimestamp,
                                 const UA_NumericRange *range, UA_DataValue *value)
{
    if (variable.adding) {
        // The stack reads a new node once, to check its type: a zero of the
        // type, without a call.
        const Value zero;
        return SetValue(variable.entry->type, zero, value);
    }
    // The values are scalars, so no part of one can be asked for. This is answered without a call
    // to the device.
    if (range != nullptr) {
        value->hasStatus = true;
        value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
        return UA_STATUSCODE_GOOD;
    }
    const WatchEntry &entry = *variable.entry;
    const Sample sample = ReadEntry(entry);
    // Taken after the read and set for failed reads as well, so that a client can tell when the
    // failure was seen.
    if (includeSourceTimestamp) {
        value->hasSourceTimestamp = true;
        value->sourceTimestamp = UA_DateTime_now();
    }
    // Logs changes alone: the statuses 0, 5, 5, 0 give one line for the failure and one for the
    // recovery. As lastStatus starts at 0, a first read that succeeds writes nothing.
    if (sample.status != variable.lastStatus) {
        if (sample.status != 0)
            PrintError(entry.label + ": " + sample.failure);
        else
            PrintError(entry.label + ": reads again");
        variable.lastStatus = sample.status;
    }
    if (sample.status != 0) {
        value->hasStatus = true;
        value->status = StatusFor(sample.status);
        return UA_STATUSCODE_GOOD;
    }
    return SetValue(entry.type, sample.value, value);
}

// Refuses whatever it cannot store exactly before the device is touched, so a rejected write
// changes nothing there.
UA_StatusCode AddressSpace::Write(Variable &variable, const UA_NumericRange *range,
                                  const UA_DataValue *data)
{
    if (range != nullptr)
        return UA_STATUSCODE_BADINDEXRANGEINVALID;
    // The device's memory holds the value alone: a status or a time the
    // client gives would be lost, so such a write is not done at all.
    if ((data->hasStatus && data->status != UA_STATUSCODE_GOOD) || data->hasSourceTimestamp ||
        data->hasServerTimestamp || data->hasSourcePicoseconds || data->hasServerPicoseconds)
        return UA_STATUSCODE_BADWRITENOTSUPPORTED;
    const WatchEntry &entry = *variable.entry;
    const UA_DataType *type = DataTypeOf(entry.type);
    // The type must match exactly, with no conversion: an Int16 sent to an Int entry is refused,
    // although it would fit. An array is refused even when it has one element.
    if (!data->hasValue || !UA_Variant_isScalar(&data->value) || data->value.type != type)
        return UA_STATUSCODE_BADTYPEMISMATCH;
    Value v;
    v.type = entry.type;
    switch (entry.type) {
    case ValueType::Byte:
        // Read as signed, the way the Byte case of SetValue expects it: 200 becomes -56, and goes
        // out as 200 again when read back.
        v.integer = static_cast<signed char>(*static_cast<const UA_Byte *>(data->value.data));
        break;
    case ValueType::Short:
        v.integer = *static_cast<const UA_Int16 *>(data->value.data);
        break;
    case ValueType::Int:
        v.integer = *static_cast<const UA_Int32 *>(data->value.data);
        break;
    case ValueType::Float:
        v.single = *static_cast<const UA_Float *>(data->value.data);
        break;
    case ValueType::Double:
        v.real = *static_cast<const UA_Double *>(data->value.data);
        break;
    }
    // The library's failure is caught here and becomes a status, as the caller is the C stack,
    // which has no way to handle an exception. Unlike in Read, each failed write is logged, and
    // lastStatus is left to the reads.
    try {
        WriteValue(entry.device, entry.offset, v);
    } catch (const LibraryError &error) {
        PrintError(entry.label + ": " + error.what());
        return StatusFor(error.status());
    }
    return UA_STATUSCODE_GOOD;
}

}  // namespace pelmora::tool
