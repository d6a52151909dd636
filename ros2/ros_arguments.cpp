/*
 * Turns the ROS part of a command line, and the parameter files it names, into typed values.
 * take_ros_arguments walks argv and hands each section to take_section, which types `-p` values at
 * once through yaml_value but keeps parameter files as paths. file_parameters reads such a file in
 * a separate call, since it needs the node's namespace and name to pick the matching keys. Both
 * routes parse with Document and type values with node_value, so a value means the same in a file
 * as on the command line. Bad input surfaces as UsageError.
 */
#include "ros_arguments.hpp"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "options.hpp"

namespace tarsio::ros2 {
namespace {

// One YAML document, parsed whole by libyaml.
class Document {
public:
    // `what` opens each error message. The problem text and line are copied before
    // yaml_parser_delete, which wipes the parser. libyaml counts lines from 0, hence the + 1. Only
    // the first document of the text is loaded. The destructor does not run when this constructor
    // throws, but yaml_parser_load has then already released its partial document.
    Document(const std::string& text, const std::string& what) {
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0) throw UsageError(what + ": out of memory");
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        const bool loaded = yaml_parser_load(&parser, &document_) != 0;
        const std::string problem = parser.problem != nullptr ? parser.problem : "not YAML";
        const std::size_t line = parser.problem_mark.line + 1;
        yaml_parser_delete(&parser);
        if (!loaded) throw UsageError(what + ": line " + std::to_string(line) + ": " + problem);
    }
    ~Document() { yaml_document_delete(&document_); }
    // document_ owns libyaml's node memory, so a copy would release it twice.
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
    // Indices are libyaml's own, as stored in its sequence items and mapping pairs, and start at
    // 1. The node belongs to the document and dies with it.
    yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

private:
    yaml_document_t document_{};
};

// The length is passed explicitly, so a scalar holding a NUL byte is not cut short there.
std::string scalar_text(const yaml_node_t& node) {
    return {reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length};
}

// strtoll leaves errno alone on success, so it is cleared first. Text past the 64-bit range, such
// as 9223372036854775808, sets ERANGE and is no whole number, which leaves it to real_number. The
// check on `end` refuses trailing characters, as in "12a".
bool whole_number(const std::string& text) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    static_cast<void>(std::strtoll(text.c_str(), &end, 10));
    return errno == 0 && end == text.c_str() + text.size();
}

// Whole numbers pass here too, so this test has to come after whole_number. "1e5" and "2." are
// accepted, "1.2.3" is not because strtod stops at the second dot.
bool real_number(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    static_cast<void>(std::strtod(text.c_str(), &end));
    return end == text.c_str() + text.size();
}

// A plain scalar typed as rcl's parameter parser types it; a quoted one is a string.
ParameterValue scalar_value(const yaml_node_t& node) {
    ParameterValue value;
    value.text = scalar_text(node);
    const std::string& t = value.text;
    // The order of the tests decides the kind: 1 is an Integer, 1.0 a Double, "1" in quotes a
    // String. Plain yes, null or an empty value match no test and end as String.
    if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
        value.kind = ParameterValue::Kind::String;
    } else if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
        value.kind = ParameterValue::Kind::Bool;
    } else if (whole_number(t)) {
        value.kind = ParameterValue::Kind::Integer;
    } else if (real_number(t)) {
        value.kind = ParameterValue::Kind::Double;
    } else {
        value.kind = ParameterValue::Kind::String;
    }
    return value;
}

// [1, 2.5] becomes a DoubleArray of 1.0 and 2.5, and an empty sequence a DoubleArray without
// elements. One element that is a string or a boolean, as in [1, a], makes the whole value Other
// with no doubles. `text` stays empty for a sequence.
ParameterValue node_value(Document& document, const yaml_node_t& node) {
    if (node.type == YAML_SCALAR_NODE) return scalar_value(node);
    ParameterValue value;
    if (node.type != YAML_SEQUENCE_NODE) return value;  // Other
    value.kind = ParameterValue::Kind::DoubleArray;
    for (const yaml_node_item_t* item = node.data.sequence.items.start; item < node.data.sequence.items.top; ++item) {
        const ParameterValue element = scalar_value(*document.node(*item));
        const bool number = element.kind == ParameterValue::Kind::Double || element.kind == ParameterValue::Kind::Integer;
        if (document.node(*item)->type != YAML_SCALAR_NODE || !number) return ParameterValue{};
        value.doubles.push_back(std::strtod(element.text.c_str(), nullptr));
    }
    return value;
}

// Every parameter below `node` (a mapping), nested names joined with dots.
void collect(Document& document, const yaml_node_t& node, const std::string& prefix, std::vector<Parameter>& out,
             const std::string& path) {
    // The recursion below passes only mappings, so this can fail only for the value of
    // ros__parameters itself, for instance when nothing follows the key and YAML gives an empty
    // scalar.
    if (node.type != YAML_MAPPING_NODE) throw UsageError(path + ": ros__parameters must map names to values");
    for (const yaml_node_pair_t* pair = node.data.mapping.pairs.start; pair < node.data.mapping.pairs.top; ++pair) {
        const yaml_node_t& key = *document.node(pair->key);
        const yaml_node_t& value = *document.node(pair->value);
        const std::string name = prefix + scalar_text(key);
        if (value.type == YAML_MAPPING_NODE) {
            // {filter: {gain: 2}} arrives as "filter.gain". A nested mapping without entries adds
            // nothing.
            collect(document, value, name + ".", out, path);
        } else {
            // Names are not compared with those already in `out`: a repeated name is appended
            // again, and the order tells which came last.
            out.emplace_back(name, node_value(document, value));
        }
    }
}

// Whether a file's top-level key names this node: "/**", its full name, or its name alone.
bool names_the_node(const std::string& key, const std::string& full_name, const std::string& name) {
    return key == "/**" || key == full_name || key == name || key == "/**/" + name;
}

[[noreturn]] void malformed(const std::string& what) { throw UsageError("--ros-args: " + what); }

// "A:=B" split at ":="; a usage error naming `flag` otherwise.
std::pair<std::string, std::string> assignment(const std::string& flag, const char* text) {
    // The first ":=" splits, so "a:=b:=c" gives "a" and "b:=c". An empty name is refused, an empty
    // value is not.
    const std::string_view whole = text;
    const std::size_t at = whole.find(":=");
    if (at == std::string_view::npos || at == 0) malformed(flag + " takes NAME:=VALUE, not '" + std::string(whole) + "'");
    return {std::string(whole.substr(0, at)), std::string(whole.substr(at + 2))};
}

// One --ros-args section from argv[i] (just after --ros-args) on; the index after it.
int take_section(int i, int argc, char** argv, RosArguments& ros) {
    for (; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--") return i + 1;
        // A repeated --ros-args inside an open section changes nothing; only "--" or the end of
        // argv closes the section.
        if (flag == "--ros-args") continue;
        const bool takes_value = flag == "-r" || flag == "--remap" || flag == "-p" || flag == "--param" ||
                                 flag == "--params-file" || flag == "--log-level";
        if (!takes_value) malformed("unknown ROS argument '" + flag + "'");
        if (i + 1 >= argc) malformed(flag + " needs a value");
        // The next argument is the value whatever it looks like, even "--", which then does not
        // close the section.
        const char* value = argv[++i];
        if (flag == "-r" || flag == "--remap") {
            auto [from, to] = assignment(flag, value);
            // Names and namespaces leave the list of remaps here, and the last one given wins.
            if (from == "__node" || from == "__name") {
                ros.node_name = to;
            } else if (from == "__ns") {
                ros.node_namespace = to;
            } else {
                ros.remaps.push_back({from, to});
            }
        } else if (flag == "-p" || flag == "--param") {
            auto [name, text] = assignment(flag, value);
            ros.parameters.emplace_back(name, yaml_value(text));
        } else if (flag == "--params-file") {
            ros.params_files.emplace_back(value);
        } else {
            const std::string_view level = value;
            const std::size_t at = level.find(":=");
            // The logger's name is dropped: "front.imu:=debug" and "debug" both store "debug". The
            // last level given wins.
            ros.log_level = std::string(at == std::string_view::npos ? level : level.substr(at + 2));
        }
    }
    return i;
}

}  // namespace

ParameterValue yaml_value(const std::string& text) {
    Document document(text, "-p value '" + text + "'");
    const yaml_node_t* root = document.root();
    // Empty text has no root node; it counts as a String rather than as Other.
    if (root == nullptr) return ParameterValue{ParameterValue::Kind::String, "", {}};
    return node_value(document, *root);
}

RosArguments take_ros_arguments(int& argc, char** argv) {
    RosArguments ros;
    // argv is compacted in place. `kept` starts at 1 to leave the program's name alone and never
    // passes `i`, so no argument is overwritten before it is read. "prog a --ros-args -r x:=y --
    // b" becomes "prog a b" with argc 3.
    int kept = 1;
    for (int i = 1; i < argc;) {
        if (std::strcmp(argv[i], "--ros-args") == 0) {
            i = take_section(i + 1, argc, argv, ros);
        } else {
            argv[kept++] = argv[i++];
        }
    }
    // Keeps the convention that argv[argc] is null; argv has a slot for it even when nothing was
    // taken out.
    argv[kept] = nullptr;
    argc = kept;
    return ros;
}

std::vector<Parameter> file_parameters(const std::string& path, const std::string& node_namespace,
                                       const std::string& node_name) {
    std::ifstream in(path, std::ios::binary);
    // A failed stream open need not set errno, so ENOENT stands in when it is 0.
    if (!in) throw UsageError("--params-file " + path + ": " + std::strerror(errno != 0 ? errno : ENOENT));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Document document(text, "--params-file " + path);
    const yaml_node_t* root = document.root();
    std::vector<Parameter> found;
    // A file without any YAML content gives no parameters and is no error.
    if (root == nullptr) return found;
    if (root->type != YAML_MAPPING_NODE) throw UsageError("--params-file " + path + ": not a map of node names");
    // An empty namespace gives "/imu", the namespace "/front" gives "/front/imu".
    const std::string full_name = node_namespace + "/" + node_name;
    for (const yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
        const yaml_node_t& key = *document.node(pair->key);
        const yaml_node_t& body = *document.node(pair->value);
        // Keys of other nodes are passed over without looking at what they hold, so one file can
        // serve several nodes.
        if (key.type != YAML_SCALAR_NODE || !names_the_node(scalar_text(key), full_name, node_name)) continue;
        if (body.type != YAML_MAPPING_NODE) throw UsageError("--params-file " + path + ": a node's key must hold a map");
        for (const yaml_node_pair_t* entry = body.data.mapping.pairs.start; entry < body.data.mapping.pairs.top;
             ++entry) {
            const yaml_node_t& section = *document.node(entry->key);
            // Other entries under the node's key are ignored.
            if (section.type == YAML_SCALAR_NODE && scalar_text(section) == "ros__parameters") {
                collect(document, *document.node(entry->value), "", found, "--params-file " + path);
            }
        }
    }
    return found;
}

}  // namespace tarsio::ros2
