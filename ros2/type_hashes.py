#!/usr/bin/env python3
"""The ROS 2 type hashes (RIHS01) of the types tarsio-ros2 publishes, as a
C++ header: SHA-256 of the type's description in its canonical JSON, the
type and every type it uses, without default values; and, as a second
header, the descriptions themselves (with their default values) of the
types its ~/get_type_description service describes.

The definitions are the repository's own: the recording's message types
(python/tarsio_recording/messages.py) and ROS 2's discovery types
(ros2/msg/rmw_dds_common, as Iron and later define them), /rosout's and the
parameters' (ros2/msg/rcl_interfaces), and the services' (ros2/srv).

    type_hashes.py HASHES.hpp DESCRIPTIONS.hpp
"""

import hashlib
import importlib.util
import json
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SERVICES = ["rcl_interfaces/srv/ListParameters", "rcl_interfaces/srv/GetParameters", "rcl_interfaces/srv/SetParameters",
            "rcl_interfaces/srv/SetParametersAtomically", "rcl_interfaces/srv/DescribeParameters",
            "rcl_interfaces/srv/GetParameterTypes", "std_srvs/srv/Trigger",
            "type_description_interfaces/srv/GetTypeDescription"]
# What its endpoints carry: each topic's type, and each service's request (its request readers) and response
# (its reply writers).
PUBLISHED = ["sensor_msgs/msg/Imu", "sensor_msgs/msg/MagneticField", "sensor_msgs/msg/Temperature",
             "diagnostic_msgs/msg/DiagnosticArray", "rcl_interfaces/msg/Log", "rcl_interfaces/msg/ParameterEvent",
             "rmw_dds_common/msg/ParticipantEntitiesInfo",
             *(f"{service}_{part}" for service in SERVICES for part in ("Request", "Response"))]
# What ~/get_type_description describes, as rcl's type cache of a node holds them: the types of the node's
# topics (ros_discovery_info is the middleware's, not the node's) and its services.
DESCRIBED = ["sensor_msgs/msg/Imu", "sensor_msgs/msg/MagneticField", "sensor_msgs/msg/Temperature",
             "diagnostic_msgs/msg/DiagnosticArray", "rcl_interfaces/msg/Log", "rcl_interfaces/msg/ParameterEvent",
             *SERVICES]

# type_description_interfaces/msg/FieldType's ids, and what arrays and sequences add to them. A .msg
# file's char is uint8 and its byte an octet, as rosidl_adapter turns them into IDL.
PRIMITIVES = {"int8": 2, "uint8": 3, "int16": 4, "uint16": 5, "int32": 6, "uint32": 7, "int64": 8, "uint64": 9,
              "float32": 10, "float64": 11, "char": 3, "bool": 15, "byte": 16, "string": 17, "wstring": 18}
NESTED, BOUNDED_STRING = 1, 21
ARRAY, BOUNDED_SEQUENCE, UNBOUNDED_SEQUENCE = 48, 96, 144
FIELD = re.compile(r"^(?P<base>[\w/]+)(?:<=(?P<bound>\d+))?(?:\[(?P<seq><=)?(?P<size>\d*)\])?$")


def full_name(name, package):
    """'std_msgs/Header' or 'Header' in `package` as 'std_msgs/msg/Header'."""
    parts = name.split("/")
    if len(parts) == 1:
        return f"{package}/msg/{name}"
    return name if len(parts) == 3 else f"{parts[0]}/msg/{parts[1]}"


def field_type(text, package):
    match = FIELD.match(text)
    if match is None:
        raise ValueError(f"not a field type: {text}")
    base, bound = match["base"], match["bound"]
    nested = "" if base in PRIMITIVES else full_name(base, package)
    type_id = NESTED if nested else (BOUNDED_STRING if bound else PRIMITIVES[base])
    capacity = 0
    if match.group(0).endswith("]"):
        size = match["size"]
        if match["seq"]:
            type_id, capacity = type_id + BOUNDED_SEQUENCE, int(size)
        elif size:
            type_id, capacity = type_id + ARRAY, int(size)
        else:
            type_id += UNBOUNDED_SEQUENCE
    return {"type_id": type_id, "capacity": capacity, "string_capacity": int(bound or 0), "nested_type_name": nested}


def default_text(kind, value):
    """A field's default as rosidl writes it into a description: Python's text of the parsed value
    ("1.0" for a float64's 1, "True" for a bool's true)."""
    if not value:
        return ""
    if kind == "bool":
        return str(value.lower() in ("true", "1"))
    if kind in ("float32", "float64"):
        return str(float(value))
    if kind in PRIMITIVES and kind not in ("string", "wstring"):
        return str(int(value, 0))
    return value.strip("\"'")


def description(name, text):
    """The fields of the type `name` (a full name) defined by `text`, with their defaults; constants left out."""
    package = name.split("/")[0]
    fields = []
    for line in text.splitlines():
        line = line.split("#")[0].strip()
        if not line:
            continue
        kind, rest = line.split(None, 1)
        # A constant: "TYPE NAME=VALUE" (a bound such as string<=256 is no "=" of a constant).
        if "=" in rest.split()[0] or rest[len(rest.split()[0]):].lstrip().startswith("="):
            continue
        field_name, _, default = rest.partition(" ")
        fields.append({"name": field_name, "type": field_type(kind, package),
                       "default_value": default_text(kind, default.strip())})
    return {"type_name": name, "fields": fields}


def type_description(name, definitions):
    """The description of `name` and of every type it uses, sorted by name,
    `definitions` mapping full type names to their .msg text."""
    described, pending = {}, [name]
    while pending:
        current = pending.pop()
        if current in described:
            continue
        described[current] = description(current, definitions[current])
        pending += [f["type"]["nested_type_name"] for f in described[current]["fields"]
                    if f["type"]["nested_type_name"]]
    referenced = sorted((d for n, d in described.items() if n != name), key=lambda d: d["type_name"])
    return {"type_description": described[name], "referenced_type_descriptions": referenced}


def without_defaults(individual):
    return {"type_name": individual["type_name"],
            "fields": [{"name": f["name"], "type": f["type"]} for f in individual["fields"]]}


def type_hash(name, definitions):
    """RIHS01_ and the hex SHA-256 of the canonical description of `name`: defaults left out."""
    full = type_description(name, definitions)
    hashed = {"type_description": without_defaults(full["type_description"]),
              "referenced_type_descriptions": [without_defaults(d) for d in full["referenced_type_descriptions"]]}
    canonical = json.dumps(hashed, separators=(", ", ": "), ensure_ascii=True)
    return "RIHS01_" + hashlib.sha256(canonical.encode()).hexdigest()


# service_msgs/msg/ServiceEventInfo, which every service's event message holds (its constants left out).
SERVICE_EVENT_INFO = "uint8 event_type\nbuiltin_interfaces/Time stamp\nchar[16] client_gid\nint64 sequence_number\n"
TIME = "int32 sec\nuint32 nanosec\n"


def service_definitions(name, request, response):
    """The definitions a service `name` ('pkg/srv/Name') stands for, from its request's and response's .msg
    text: Name itself (its request, response and event messages), Name_Request, Name_Response and Name_Event
    (the event's info and at most one request and one response), and the types they use."""
    return {
        name: f"{name}_Request request_message\n{name}_Response response_message\n{name}_Event event_message\n",
        f"{name}_Request": request,
        f"{name}_Response": response,
        f"{name}_Event": f"service_msgs/ServiceEventInfo info\n{name}_Request[<=1] request\n"
                         f"{name}_Response[<=1] response\n",
        "service_msgs/msg/ServiceEventInfo": SERVICE_EVENT_INFO,
        "builtin_interfaces/msg/Time": TIME,
    }


def repository_definitions():
    """Full type name to .msg text, from the recording's types and ros2/msg."""
    located = importlib.util.spec_from_file_location("messages", ROOT / "python" / "tarsio_recording" / "messages.py")
    messages = importlib.util.module_from_spec(located)
    located.loader.exec_module(messages)
    definitions = {full_name(n, ""): text for n, text in messages._TYPES.items()}
    definitions.update({n: own for n, (own, _) in messages._MESSAGES.items()})
    for path in (ROOT / "ros2" / "msg").glob("*/*.msg"):
        definitions[f"{path.parent.name}/msg/{path.stem}"] = path.read_text()
    for path in (ROOT / "ros2" / "srv").glob("*/*.srv"):
        request, response = path.read_text().split("---\n")
        definitions.update(service_definitions(f"{path.parent.name}/srv/{path.stem}", request, response))
    return definitions


def header(hashes):
    lines = ["// Generated by ros2/type_hashes.py from the repository's message definitions.", "#pragma once", "",
             "namespace tarsio::ros2 {", "", "// The RIHS01 type hash of each ROS 2 type published, by type name.",
             "struct TypeHash {", "    const char* type_name;", "    const char* hash;", "};",
             "inline constexpr TypeHash TYPE_HASHES[] = {"]
    lines += [f'    {{"{name}", "{value}"}},' for name, value in hashes.items()]
    lines += ["};", "", "}  // namespace tarsio::ros2", ""]
    return "\n".join(lines)


def c_string(text):
    return json.dumps(text, ensure_ascii=True)


def descriptions_header(definitions):
    """Every type in DESCRIBED: its hash, its own description and those it uses, all kept once."""
    individuals = {}
    for name in DESCRIBED:
        full = type_description(name, definitions)
        for individual in [full["type_description"], *full["referenced_type_descriptions"]]:
            individuals[individual["type_name"]] = individual
    order = sorted(individuals)
    lines = ["// Generated by ros2/type_hashes.py from the repository's message definitions.", "#pragma once", "",
             '#include "type_description.hpp"', "", "namespace tarsio::ros2 {", ""]
    for i, name in enumerate(order):
        lines.append(f"inline constexpr DescribedField FIELDS_{i}[] = {{")
        for f in individuals[name]["fields"]:
            t = f["type"]
            lines.append(f'    {{{c_string(f["name"])}, {t["type_id"]}, {t["capacity"]}, {t["string_capacity"]}, '
                         f'{c_string(t["nested_type_name"])}, {c_string(f["default_value"])}}},')
        lines.append("};")
    lines.append("inline constexpr DescribedIndividual INDIVIDUALS[] = {")
    lines += [f"    {{{c_string(name)}, FIELDS_{i}, std::size(FIELDS_{i})}}," for i, name in enumerate(order)]
    lines.append("};")
    for j, name in enumerate(DESCRIBED):
        used = [order.index(d["type_name"]) for d in type_description(name, definitions)["referenced_type_descriptions"]]
        lines.append(f"inline constexpr std::size_t USED_{j}[] = {{{', '.join(map(str, used))}}};")
    lines.append("// The types the node's ~/get_type_description describes.")
    lines.append("inline constexpr DescribedType DESCRIBED_TYPES[] = {")
    lines += [f"    {{{c_string(type_hash(name, definitions))}, &INDIVIDUALS[{order.index(name)}], USED_{j}, "
              f"std::size(USED_{j})}}," for j, name in enumerate(DESCRIBED)]
    lines += ["};", "", "}  // namespace tarsio::ros2", ""]
    return "\n".join(lines)


def main(hashes_output, descriptions_output):
    definitions = repository_definitions()
    Path(hashes_output).write_text(header({name: type_hash(name, definitions) for name in PUBLISHED}))
    Path(descriptions_output).write_text(descriptions_header(definitions))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: type_hashes.py HASHES.hpp DESCRIPTIONS.hpp")
    main(sys.argv[1], sys.argv[2])
