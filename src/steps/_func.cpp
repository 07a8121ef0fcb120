/*
 * Turns short Python calls into pipeline step objects. A builder reads its arguments through a
 * constexpr signature, settles the step name first, adapts the condition or operation where the
 * step needs it, and then calls a step class found among the module's globals; toggle instead
 * composes no_op and if_else. The Python functions handed to steps come from definitions kept at
 * namespace scope, which load_func fills in before it registers the builders that use them.
 * load_func also has to import every step class before it builds the annotations, because these
 * are read back from the module.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"

namespace vorn::steps {
namespace {

namespace n = names;

// Each signature serves twice: a builder body indexes its arguments by parameter name through it,
// and load_func passes its entries() to the definition of the same function. Reordering the
// entries therefore changes the order in which Python callers pass positional arguments, while the
// bodies, which look parameters up by name, keep working.
constexpr rt::Signature generate_name_args{"prefix"};
constexpr rt::Signature step_args{"component", "input_state_map", "output_state", "runtime_config_map",
                                  "fixed_args", "emittable", "name"};
constexpr rt::Signature log_args{"message", "is_template", "emit_kwargs", "name"};
constexpr rt::Signature if_else_args{"condition", "if_branch", "else_branch", "input_state_map",
                                     "output_state", "runtime_config_map", "fixed_args", "name"};
// "default" stands in fifth place, after output_state, so a positional call reaches it before the
// configuration maps. The other conditional builders have no such parameter, which shifts their
// later positions.
constexpr rt::Signature switch_args{"condition", "branches", "input_state_map", "output_state",
                                    "default", "runtime_config_map", "fixed_args", "name"};
constexpr rt::Signature transform_args{"operation", "input_states", "output_state", "runtime_config_map",
                                       "fixed_args", "name"};
constexpr rt::Signature bundle_args{"input_states", "output_state", "name"};
constexpr rt::Signature guard_args{"condition", "success_branch", "failure_branch", "input_state_map",
                                   "output_state", "runtime_config_map", "fixed_args", "name"};
// Shared by terminate and no_op, whose only parameter is the name.
constexpr rt::Signature name_args{"name"};
constexpr rt::Signature toggle_args{"condition", "if_branch", "input_state_map", "output_state",
                                    "runtime_config_map", "fixed_args", "name"};
constexpr rt::Signature subgraph_args{"subgraph", "input_state_map", "output_state_map",
                                      "runtime_config_map", "fixed_args", "name"};
constexpr rt::Signature parallel_args{"branches", "input_states", "squash", "runtime_config_map",
                                      "fixed_args", "name"};
constexpr rt::Signature map_reduce_args{"input_state_map", "output_state", "map_func", "reduce_func",
                                        "runtime_config_map", "fixed_args", "name"};

// The functions builders make: condition wrappers over one closure variable, and identities.
constexpr rt::Signature condition_args{"state"};
// Captures are read back by these names, so a function made from a definition must be given its
// captured values in this order. Here it is the one condition that ConditionWrapper::wrap passes
// to make.
constexpr rt::Signature condition_captures{"original_condition"};
// The single capture of string_key_condition: the string that toggle was given as its condition.
constexpr rt::Signature key_captures{"key"};
// Used by both identities, the operation of bundle and the default reduce_func of map_reduce.
constexpr rt::Signature identity_args{"value"};

// --- names ---------------------------------------------------------------------------------------

py::object generate_name(const rt::Call& call) {
  // Both `string` and `random` are read from the module's globals, where load_func imports them.
  py::object string = call.global(n::string);
  // 26 letters and 10 digits give an alphabet of 36 characters.
  py::str alphabet = rt::concat(rt::getattr(string, n::ascii_lowercase), rt::getattr(string, n::digits));
  py::object choices = rt::getattr(call.global(n::random), n::choices);
  // random.choices draws with replacement, so a character may repeat, and 36^6 (about 2.2 billion)
  // suffixes are possible. Nothing here checks a name against earlier ones. The Keyword holds only
  // a handle to the temporary integer, which is enough because the temporary lives until the end
  // of this full expression, past the call.
  py::object drawn = rt::call_keywords(choices, {alphabet}, {{n::k, py::int_(6)}});
  py::object suffix = rt::call_method(rt::empty_text(), n::join, drawn);
  // The prefix goes through format, so a value that is not a string is taken in its f-string form.
  // For example "Log" with the drawn characters a, 7, k, k, 0, z becomes "Log__a7kk0z".
  return rt::concat(rt::concat(rt::format(call[generate_name_args["prefix"]]), py::str("__")), suffix);
}

// The name the caller gave, or, when it is None, one generated from the prefix, which is only
// computed then: computing it may run the caller's code.
template <class Prefix>
py::object given_or_generated(const rt::Call& call, py::handle name, Prefix prefix) {
  // Only None asks for a generated name; an empty string is a given name and is returned as it is.
  if (!name.is_none()) return rt::borrow(name.ptr());
  // The generator is reached through the module's globals, so it must be registered under
  // `_generate_name` before a builder runs without a name. An error raised while computing the
  // prefix leaves the builder before any step is constructed.
  return rt::call(call.global(n::_generate_name), prefix());
}

// The closure keeps the bare pointer, so the text must outlive it; the callers here pass string
// literals. The Python string is created only if a name has to be generated.
auto fixed(const char* prefix) {
  return [prefix] { return py::str(prefix); };
}

// A function's own name, or an unset object for a lambda or an object without one.
py::object function_name(py::handle function) {
  // Only a missing attribute gives an unset object; any other error raised by the lookup is passed
  // on. Callers must test the result before using it, as transform and map_reduce do to choose
  // their fallback prefix.
  py::object name = rt::getattr_if_present(function, n::dunder_name);
  if (name && name.equal(py::str("<lambda>"))) return {};
  return name;
}

// The prefix of a conditional builder: its word, then the condition's name, or "condition" for
// one without a name.
auto condition_prefix(const char* word, py::handle condition) {
  // The condition is captured as a borrowed handle, so the closure must run while the caller still
  // holds the condition; the builders use it at once, inside given_or_generated.
  return [word, condition] {
    // Unlike function_name, this keeps a lambda's name. With the word "IfElse_", a function
    // is_long gives "IfElse_is_long", a lambda gives "IfElse_<lambda>", and an object without
    // __name__ gives "IfElse_condition"; the random suffix is added to that afterwards.
    py::object name = rt::getattr_if_present(condition, n::dunder_name);
    return rt::concat(py::str(word), name ? rt::format(name) : py::str("condition"));
  };
}

// --- condition wrappers --------------------------------------------------------------------------

using Conversion = py::object (*)(py::handle result);

// str() comes first, so results that are not strings work too: True becomes "True" and then
// "true", the key if_else stores its first branch under. 1 becomes "1" and None becomes "none",
// which match neither "true" nor "false".
py::object lowered_text(py::handle result) { return rt::call_method(py::str(result), n::lower); }

// Follows Python truth: an empty list, 0 and None give False. An error raised by the object's own
// truth test is passed on as an exception.
py::object truth_value(py::handle result) { return py::bool_(rt::truthy(result)); }

// The conversion is a template argument, so each one yields its own plain function that can be
// stored as a body without further state; the condition is the only thing the closure carries.
template <Conversion convert>
py::object call_and_convert(const rt::Call& call) {
  // Borrowed from the closure, which owns the condition while the wrapper is being called.
  py::handle condition = call.captured(condition_captures["original_condition"]);
  // An exception from the condition skips the conversion and reaches the caller of the wrapper
  // unchanged.
  return convert(rt::call(condition, call[condition_args["state"]]));
}

// Takes the Call by value, unlike the plain body: a coroutine frame stores a reference parameter
// as a mere reference, which could dangle once the body is suspended. The copy in the frame is
// what the captured condition and the state argument are read from after a resumption.
template <Conversion convert>
rt::Task await_and_convert(rt::Call call) {
  py::handle condition = call.captured(condition_captures["original_condition"]);
  // Calling a coroutine function only creates the coroutine object; the condition's real result
  // exists after the co_await, and that is what gets converted.
  py::object result = co_await rt::call(condition, call[condition_args["state"]]);
  co_return convert(result);
}

// A wrapper that turns a condition's result into what the step expects. It is a coroutine
// function when the condition is one, so that the conditional step awaits it on the loop and
// the awaited result is converted, where a plain wrapper would convert the coroutine object.
class ConditionWrapper {
 public:
  // Registers the same conversion twice under one name, qualified name and documentation, so the
  // two variants differ only in whether calling them has to be awaited. It must run before wrap,
  // which makes its functions from these two definitions.
  template <Conversion convert>
  void define(const rt::Module& module, rt::Definition definition) {
    // The plain variant is defined from a copy-passed definition first, since the same object is
    // then altered for the awaiting one.
    definition.body = call_and_convert<convert>;
    plain_.define(module, definition);
    // The plain body is cleared before the coroutine body is set, so the second definition carries
    // just one of the two.
    definition.body = nullptr;
    definition.coroutine_body = await_and_convert<convert>;
    // The definition may be moved from here because this is its last use.
    awaiting_.define(module, std::move(definition));
  }

  // The condition itself when it is a component, which the step runs with its mapped inputs.
  py::object wrap(const rt::Call& call, py::handle condition) const {
    // Tested before anything else, so a component is returned unwrapped and its result gets no
    // conversion from this class.
    if (rt::isinstance(condition, call.global(n::Component))) return rt::borrow(condition.ptr());
    // The question is put to the condition itself, without calling it. A plain function that
    // happens to return a coroutine counts as plain, because the test looks at how the function
    // was defined.
    py::object is_coroutine = rt::call_method(call.global(n::inspect), n::iscoroutinefunction, condition);
    // The chosen definition is bound to this condition as its one captured value, matching
    // condition_captures. Two conditions thus share a definition but not a closure.
    return (rt::truthy(is_coroutine) ? awaiting_ : plain_).make(call, condition);
  }

 private:
  // Holds the variant whose body is call_and_convert, used for conditions that return their result
  // directly.
  rt::LocalFunction plain_;
  // Holds the variant whose coroutine body is await_and_convert, used for coroutine functions.
  rt::LocalFunction awaiting_;
};

// Used by if_else, whose branches are keyed by text. Like the three objects after it, it is empty
// until load_func defines it, and the builders only read it from then on.
ConditionWrapper string_condition;
// Used by guard, which hands its step a real bool rather than text.
ConditionWrapper bool_condition;
// Used by toggle for a condition given as a string. It is a bare LocalFunction, not a
// ConditionWrapper, because looking up a key has nothing to await.
rt::LocalFunction string_key_condition;
// Used by bundle; it captures nothing.
rt::LocalFunction bundle_identity;

// The condition toggle makes from a string. With the key "use_reranker", a map holding 1 under it
// gives True, while a map holding 0, holding None or lacking the key gives False, since a missing
// key reads as None instead of raising KeyError.
py::object key_is_set(const rt::Call& call) {
  py::handle key = call.captured(key_captures["key"]);
  return truth_value(rt::get_or_none(call[condition_args["state"]], key));
}

// Returns a new reference to the very object passed in, not a copy, so a later change to that
// object shows through the result as well.
py::object identity(const rt::Call& call) { return rt::borrow(call[identity_args["value"]].ptr()); }

// --- builders ------------------------------------------------------------------------------------

py::object step(const rt::Call& call) {
  // A local alias for the builder's signature, so that arguments are picked by parameter name
  // instead of by position.
  constexpr auto& a = step_args;
  py::handle component = call[a["component"]];
  py::object name = given_or_generated(call, call[a["name"]], [&] {
    // The prefix is the name of the component's class, not of the instance: a Retriever instance
    // leads to a name such as "Retriever__k3x9ab".
    return rt::getattr(rt::getattr(component, n::dunder_class), n::dunder_name);
  });
  // These six arguments are positional, so their order has to follow the constructor's.
  // `emittable` is accepted in the signature but is not among them.
  return rt::call(call.global(n::ComponentStep), name, component, call[a["input_state_map"]],
                  call[a["output_state"]], call[a["runtime_config_map"]], call[a["fixed_args"]]);
}

py::object log(const rt::Call& call) {
  constexpr auto& a = log_args;
  py::object name = given_or_generated(call, call[a["name"]], fixed("Log"));
  // Every argument goes by keyword here, so the positional list is empty and the order of the
  // entries does not matter to the constructor.
  return rt::call_keywords(call.global(n::LogStep), {},
                           {{n::name, name},
                            {n::message, call[a["message"]]},
                            {n::is_template, call[a["is_template"]]},
                            {n::emit_kwargs, call[a["emit_kwargs"]]}});
}

// The conditional step of `if_else` and `switch`: the name, branches, condition and the first
// two input parameters by position, the configuration maps by keyword.
template <const auto& a>
py::object conditional_step(const rt::Call& call, py::handle name, py::handle branches, py::handle condition) {
  // The builder is the constructor's caller, which the missing-default warning names.
  rt::NativeCaller caller(call.globals());
  // The signature is a template argument because the same parameter stands at different positions
  // in the two builders: input_state_map has index 3 in if_else_args and index 2 in switch_args.
  // Any signature used here must name all four parameters read below. `caller` is a local that
  // lives until the constructor has returned, so a warning raised during construction still finds
  // it.
  return rt::call_keywords(call.global(n::ConditionalStep),
                           {name, branches, condition, call[a["input_state_map"]], call[a["output_state"]]},
                           {{n::runtime_config_map, call[a["runtime_config_map"]]},
                            {n::fixed_args, call[a["fixed_args"]]}});
}

py::object if_else(const rt::Call& call) {
  constexpr auto& a = if_else_args;
  py::handle condition = call[a["condition"]];
  // The name is derived from the condition as the caller gave it, before wrapping. Taken
  // afterwards, the prefix would end in the wrapper's name, string_condition, for every wrapped
  // callable.
  py::object name = given_or_generated(call, call[a["name"]], condition_prefix("IfElse_", condition));
  // A callable's result is lowered to text so that it can match the string keys stored below. A
  // component comes back unchanged.
  py::object wrapped = string_condition.wrap(call, condition);
  py::handle else_branch = call[a["else_branch"]];
  // A new dict for each call. The else branch is stored twice, under "false" and under
  // DEFAULT_BRANCH, so a result such as "yes" that matches neither text key still has a branch to
  // take. A condition returning True is traced as "True", "true", if_branch.
  py::dict branches;
  rt::setitem(branches, py::str("true"), call[a["if_branch"]]);
  rt::setitem(branches, py::str("false"), else_branch);
  rt::setitem(branches, call.global(n::DEFAULT_BRANCH), else_branch);
  return conditional_step<if_else_args>(call, name, branches, wrapped);
}

// Registered in Python as `switch`; the underscore is there because that word is a C++ keyword.
// Unlike if_else, the condition is handed on without a wrapper, so keys are compared with its
// result in the form it returns, without lowering: "Fast" and "fast" are different keys to this
// builder.
py::object switch_(const rt::Call& call) {
  constexpr auto& a = switch_args;
  py::handle condition = call[a["condition"]];
  py::object name = given_or_generated(call, call[a["name"]], condition_prefix("Switch_", condition));
  py::handle branches = call[a["branches"]];
  py::handle default_branch = call[a["default"]];
  // Writes into the caller's own map, replacing an entry already stored under DEFAULT_BRANCH. With
  // None the map is left untouched, including any default the caller put there. The name has been
  // settled by this point, so a failure while generating it leaves the map unchanged.
  if (!default_branch.is_none()) rt::setitem(branches, call.global(n::DEFAULT_BRANCH), default_branch);
  return conditional_step<switch_args>(call, name, branches, condition);
}

py::object transform(const rt::Call& call) {
  constexpr auto& a = transform_args;
  py::handle operation = call[a["operation"]];
  // The prefix is the operation's bare name with no leading word: a function rank leads to
  // "rank__" and six characters, while a lambda or a nameless object leads to "Transform__" and
  // six characters.
  py::object name = given_or_generated(call, call[a["name"]], [&] {
    py::object own = function_name(operation);
    // This tests whether the object is set, not its Python truth, so an empty __name__ would still
    // be used as the prefix.
    return own ? own : py::str("Transform");
  });
  // The operation is passed as it was given, without a wrapper, in fourth place after the output
  // state.
  return rt::call(call.global(n::StateOperatorStep), name, call[a["input_states"]], call[a["output_state"]],
                  operation, call[a["runtime_config_map"]], call[a["fixed_args"]]);
}

py::object bundle(const rt::Call& call) {
  constexpr auto& a = bundle_args;
  py::object name = given_or_generated(call, call[a["name"]], fixed("Bundle"));
  // The step's operation gets the map of inputs and returns it, and that is how the values end up
  // stored together. The builder has no configuration parameters, so the constructor's own
  // defaults apply to them.
  return rt::call(call.global(n::StateOperatorStep), name, call[a["input_states"]], call[a["output_state"]],
                  bundle_identity.make(call));
}

py::object guard(const rt::Call& call) {
  constexpr auto& a = guard_args;
  py::handle condition = call[a["condition"]];
  // Computed before wrapping for the same reason as in if_else: the prefix should carry the
  // caller's condition, not bool_condition.
  py::object name = given_or_generated(call, call[a["name"]], condition_prefix("Guard_", condition));
  // A callable's result becomes True or False here, so a non-empty list passes the guard and an
  // empty one does not.
  py::object wrapped = bool_condition.wrap(call, condition);
  // Declared after the wrapping so that it spans just the constructor call, and kept as a named
  // local because a temporary would end before that call began.
  rt::NativeCaller caller(call.globals());
  return rt::call_keywords(call.global(n::GuardStep),
                           {name, wrapped, call[a["success_branch"]], call[a["failure_branch"]]},
                           {{n::input_state_map, call[a["input_state_map"]]},
                            {n::output_state, call[a["output_state"]]},
                            {n::runtime_config_map, call[a["runtime_config_map"]]},
                            {n::fixed_args, call[a["fixed_args"]]}});
}

py::object terminate(const rt::Call& call) {
  // The prefix "Terminator" differs from the builder's own name, so generated names look like
  // "Terminator__" and six characters.
  py::object name = given_or_generated(call, call[name_args["name"]], fixed("Terminator"));
  return rt::call(call.global(n::TerminatorStep), name);
}

// Also called by toggle, which always supplies a name and so never triggers the generation here.
py::object no_op(const rt::Call& call) {
  py::object name = given_or_generated(call, call[name_args["name"]], fixed("NoOp"));
  return rt::call(call.global(n::NoOpStep), name);
}

py::object toggle(const rt::Call& call) {
  constexpr auto& a = toggle_args;
  // An owned reference rather than a handle, because the variable may be replaced by a newly made
  // function that nothing else holds.
  py::object condition = rt::borrow(call[a["condition"]].ptr());
  // A string, or an instance of a str subclass, is read as the name of an input. The right-hand
  // side is evaluated before the assignment, so the new function is made from the string while
  // `condition` still holds it.
  if (PyUnicode_Check(condition.ptr())) condition = string_key_condition.make(call, condition);
  // Settled here and passed on to if_else, which therefore finds a name that is not None and does
  // not generate an "IfElse_" one.
  py::object name = given_or_generated(call, call[a["name"]], fixed("Toggle"));
  // The no-op's name is built from the toggle's, which ties the two together: "Toggle__a1b2c3"
  // gives "NoOp_Toggle__a1b2c3". As a given name it receives no second random suffix.
  py::object skip = rt::call(call.global(n::no_op), rt::concat(py::str("NoOp_"), rt::format(name)));
  // if_else wraps the condition once more. For a string condition the path is key_is_set returning
  // True, string_condition turning it into "true", and if_branch being chosen; False becomes
  // "false" and leads to the no-op.
  return rt::call_keywords(call.global(n::if_else), {},
                           {{n::condition, condition},
                            {n::if_branch, call[a["if_branch"]]},
                            {n::else_branch, skip},
                            {n::input_state_map, call[a["input_state_map"]]},
                            {n::output_state, call[a["output_state"]]},
                            {n::runtime_config_map, call[a["runtime_config_map"]]},
                            {n::fixed_args, call[a["fixed_args"]]},
                            {n::name, name}});
}

py::object subgraph(const rt::Call& call) {
  constexpr auto& a = subgraph_args;
  py::object name = given_or_generated(call, call[a["name"]], fixed("Subgraph"));
  // All six arguments are positional. The two state maps sit next to each other and have the same
  // shape, so swapping them would not be noticed here.
  return rt::call(call.global(n::SubgraphStep), name, call[a["subgraph"]], call[a["input_state_map"]],
                  call[a["output_state_map"]], call[a["runtime_config_map"]], call[a["fixed_args"]]);
}

py::object parallel(const rt::Call& call) {
  constexpr auto& a = parallel_args;
  py::object name = given_or_generated(call, call[a["name"]], fixed("Parallel"));
  // The first four arguments go by position and must keep the constructor's order; the
  // configuration maps go by keyword.
  return rt::call_keywords(call.global(n::ParallelStep),
                           {name, call[a["branches"]], call[a["input_states"]], call[a["squash"]]},
                           {{n::runtime_config_map, call[a["runtime_config_map"]]},
                            {n::fixed_args, call[a["fixed_args"]]}});
}

py::object map_reduce(const rt::Call& call) {
  constexpr auto& a = map_reduce_args;
  py::handle map_func = call[a["map_func"]];
  // A function count_words gives the prefix "MapReduce_count_words", and a lambda or a nameless
  // object gives plain "MapReduce". The latter yields "MapReduce__" and six characters once the
  // suffix is added.
  py::object name = given_or_generated(call, call[a["name"]], [&]() -> py::object {
    py::object own = function_name(map_func);
    return own ? rt::concat(py::str("MapReduce_"), rt::format(own)) : py::str("MapReduce");
  });
  // map_func and reduce_func are passed on unwrapped, so no result is converted on the way. With
  // reduce_func left out, the identity registered as its default arrives here like any given
  // function.
  return rt::call_keywords(call.global(n::MapReduceStep), {},
                           {{n::name, name},
                            {n::map_func, map_func},
                            {n::reduce_func, call[a["reduce_func"]]},
                            {n::input_state_map, call[a["input_state_map"]]},
                            {n::output_state, call[a["output_state"]]},
                            {n::runtime_config_map, call[a["runtime_config_map"]]},
                            {n::fixed_args, call[a["fixed_args"]]}});
}

// Documentation lines that several builders share.
constexpr const char* kInputStateMapDoc = "    input_state_map: Maps condition inputs to state keys.\n";
// Speaks of a branch key, so it fits only the builders that choose a branch; the others word their
// own output_state line.
constexpr const char* kOutputStateDoc = "    output_state: The state key that receives the selected branch key.\n";
// Covers two parameters at once, so it belongs only in the documentation of builders that take
// both.
constexpr const char* kConfigDoc = "    runtime_config_map: Maps inputs to keys of the run configuration.\n"
                                   "    fixed_args: Fixed input values.\n";

// `how` is placed between the semicolon and "when None", so it must read as a phrase there;
// transform ends its phrase with a comma for that reason. The result is a std::string, which lets
// the literals around it be joined with +.
std::string name_doc(const char* how) {
  return std::string("    name: The step name; ") + how + " when None.\n";
}

// prefix_doc("Log") gives the line: name: The step name; generated from the prefix "Log" when
// None. The temporary string behind c_str() lives until name_doc has returned its own copy.
std::string prefix_doc(const char* prefix) {
  return name_doc((std::string("generated from the prefix \"") + prefix + "\"").c_str());
}

}  // namespace

// Fills the module in an order that matters: imports, then annotations built from the imported
// names, then the definitions of inner functions, then the builders. An exception at any point
// leaves the function with the later entries not yet defined.
void load_func(rt::Module& module) {
  module.set_doc("Builder functions that construct pipeline steps concisely.");
  // The three standard modules are needed when builders run, not while loading: random and string
  // by generate_name, inspect by ConditionWrapper::wrap.
  module.import_module("random");
  module.import_module("string");
  module.import_module("inspect");
  // Needed twice: wrap tests conditions against it, and the signature of step is annotated with
  // it.
  module.import_from("vorn_core.schema", {"Component"});
  module.import_from("vorn_pipeline.steps.component_step", {"ComponentStep"});
  // DEFAULT_BRANCH is the key if_else and switch_ store their fallback under, while ConditionType
  // serves only for annotations here.
  module.import_from("vorn_pipeline.steps.conditional_step", {"DEFAULT_BRANCH", "ConditionalStep", "ConditionType"});
  module.import_from("vorn_pipeline.steps.guard_step", {"GuardStep"});
  module.import_from("vorn_pipeline.steps.log_step", {"LogStep"});
  module.import_from("vorn_pipeline.steps.map_reduce_step", {"MapReduceStep"});
  module.import_from("vorn_pipeline.steps.no_op_step", {"NoOpStep"});
  module.import_from("vorn_pipeline.steps.parallel_step", {"ParallelStep"});
  // No builder constructs this class; it is imported for the branch annotations below.
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.state_operator_step", {"StateOperatorStep"});
  module.import_from("vorn_pipeline.steps.subgraph_step", {"SubgraphStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});

  // One None object serves both as the right side of the optional annotations and as the default
  // value of optional parameters.
  py::object none = py::none();
  py::object str = str_annotation();
  py::object key_map = key_map_annotation();
  py::object optional_key_map = rt::union_of(key_map, none);
  py::object keys = endpoints_annotation();
  // For builders whose output_state may name one state key or several.
  py::object output_keys = rt::union_of(str, keys);
  py::object boolean = rt::builtin_type(PyBool_Type);
  py::object step_type = module.get("BasePipelineStep");
  // A branch is one step or a list of steps: BasePipelineStep | list[BasePipelineStep].
  py::object branch_type = rt::union_of(step_type, rt::subscript(rt::builtin_type(PyList_Type), step_type));
  py::object optional_branch = rt::union_of(branch_type, none);
  py::object condition_type = module.get("ConditionType");
  // The wrappers' parameter is annotated dict[str, Any]; `Any` is not a name of this module.
  py::object state_type = rt::subscript(rt::builtin_type(PyDict_Type),
                                        py::make_tuple(str, rt::import_name(py::str("typing"), py::str("Any"))));
  // The annotation a parameter gets unless its builder brings its own. output_state is str | None
  // here, which suits the conditional builders; step, transform, bundle and map_reduce replace it.
  // A parameter found in neither list, such as fixed_args, gets no annotation.
  const std::vector<rt::Named> shared_annotations = {
      {"name", rt::union_of(str, none)},
      {"input_state_map", optional_key_map},
      {"runtime_config_map", optional_key_map},
      {"output_state", rt::union_of(str, none)},
      {"condition", condition_type},
      {"input_states", keys}};
  // Each builder's annotations: the shared ones of its parameters, then its own.
  auto annotated = [&](std::span<const std::string_view> signature, std::vector<rt::Named> own) {
    // For toggle, `own` starts with condition and if_branch. The shared condition is skipped
    // because it is replaced, input_states because toggle does not take it, and the remaining four
    // are appended.
    for (const rt::Named& entry : shared_annotations) {
      // Without this test a builder would be given annotations for parameters it does not have.
      bool listed = std::find(signature.begin(), signature.end(), entry.name) != signature.end();
      // Without this test a parameter could end up with two entries, the builder's own and the
      // shared one.
      bool replaced = std::any_of(own.begin(), own.end(),
                                  [&](const rt::Named& given) { return given.name == entry.name; });
      if (listed && !replaced) own.push_back(entry);
    }
    // The vector was taken by value, so the builder's list is extended and returned without
    // touching the shared table. Its own entries come first, so the order need not match the
    // signature.
    return own;
  };
  // Parameters after the required ones default to None unless given otherwise.
  auto defaults = [&](std::initializer_list<std::string_view> optional, std::vector<rt::Named> own = {}) {
    // Entries are matched to parameters by name, with the non-None defaults first. Nothing here
    // looks for duplicates, so a name given in `own` must not be repeated in `optional`.
    for (std::string_view name : optional) own.push_back({name, none});
    return own;
  };
  // The optional tail of transform, subgraph and map_reduce. The array behind this list lives as
  // long as the variable does, so it can be passed to several calls.
  const std::initializer_list<std::string_view> trailing = {"runtime_config_map", "fixed_args", "name"};

  // Gives the parts the condition wrappers share and leaves the body unset; whoever uses the
  // result must add one, as ConditionWrapper::define and the key condition below do.
  auto wrapper = [&](const char* name, const char* qualname, const char* doc) {
    // The qualified names passed in follow Python's form for a function nested in another,
    // outer.<locals>.inner, so the functions present themselves as local to their builder.
    return rt::Definition{.name = name, .qualname = qualname, .signature = condition_args.entries(),
                          .annotations = {{"state", state_type}}, .doc = doc};
  };
  // Defines both the plain and the awaiting variant from this one description.
  string_condition.define<lowered_text>(
      module, wrapper("string_condition", "if_else.<locals>.string_condition",
                      "Returns the text form of the condition's result in lower case."));
  bool_condition.define<truth_value>(
      module, wrapper("bool_condition", "guard.<locals>.bool_condition",
                      "Returns the truth value of the condition's result."));
  // Built by hand instead of through ConditionWrapper::define, since it has a single plain body
  // and no conversion parameter.
  rt::Definition key_condition = wrapper("string_key_condition", "toggle.<locals>.string_key_condition",
                                         "Returns whether the value under the key is true.");
  key_condition.body = key_is_set;
  // Here the body is already set, which the definition needs before it is registered.
  string_key_condition.define(module, std::move(key_condition));
  bundle_identity.define(module, {.name = "<lambda>", .qualname = "bundle.<locals>.<lambda>",
                                  .signature = identity_args.entries(), .body = identity});
  // Created once, as a function object, and used below as the default of reduce_func, so every
  // map_reduce call that omits the argument shares it. It has to exist before that builder is
  // defined.
  py::object identity_reduce = module.function(
      {.name = "<lambda>", .signature = identity_args.entries(), .body = identity});
  // Registered as a module function because given_or_generated looks it up by this name in the
  // module's globals.
  module.def({.name = "_generate_name",
              .signature = generate_name_args.entries(),
              .annotations = {{"prefix", str}},
              .body = generate_name,
              .doc = "Generates a step name: the prefix, two underscores and six random lower-case "
                     "letters or digits.",
              .return_annotation = str});
  // emittable is the only optional parameter whose default is not None. input_state_map is
  // required, so its own annotation replaces the shared one that admits None. The documentation is
  // joined through std::string because two plain literals cannot be added with +.
  module.def({.name = "step",
              .signature = step_args.entries(),
              .defaults = defaults({"output_state", "runtime_config_map", "fixed_args", "name"},
                                   {{"emittable", py::bool_(true)}}),
              .annotations = annotated(step_args.entries(),
                                       {{"component", module.get("Component")},
                                        {"input_state_map", key_map},
                                        {"output_state", rt::union_of(output_keys, none)},
                                        {"emittable", boolean}}),
              .body = step,
              .doc = "Creates a step that runs a component.\n\n"
                     "Args:\n"
                     "    component: The component to run.\n"
                     "    input_state_map: Maps the component's arguments to state keys.\n"
                     "    output_state: The state key or keys that receive the result.\n" +
                     std::string(kConfigDoc) +
                     "    emittable: Accepted for compatibility; it has no effect.\n" +
                     name_doc("generated from the component's class name") +
                     "\nReturns:\n"
                     "    ComponentStep: The component step.\n\n"
                     "Example:\n"
                     "    step(Retriever(), {\"query\": \"user_query\"}, \"chunks\")",
              .return_annotation = module.get("ComponentStep")});
  // Only the message is required. is_template defaults to True, so braces in a message are read as
  // placeholders unless the caller turns that off.
  module.def({.name = "log",
              .signature = log_args.entries(),
              .defaults = defaults({"emit_kwargs", "name"}, {{"is_template", py::bool_(true)}}),
              .annotations = annotated(log_args.entries(), {{"message", str}, {"is_template", boolean}}),
              .body = log,
              .doc = "Creates a step that emits a message through the run's event emitter.\n\n"
                     "Args:\n"
                     "    message: The message; with is_template, placeholders in braces name state values.\n"
                     "    is_template: Whether the message is formatted with state values.\n"
                     "    emit_kwargs: Further keyword arguments for the event emitter.\n" +
                     prefix_doc("Log") +
                     "\nReturns:\n"
                     "    LogStep: The log step.\n\n"
                     "Example:\n"
                     "    log(\"Answering: {user_query}\")",
              .return_annotation = module.get("LogStep")});
  // The condition and both branches are required, and every later parameter defaults to None.
  // toggle calls this function under its registered name, passing each parameter by keyword, so
  // renaming one here means changing that call too.
  module.def({.name = "if_else",
              .signature = if_else_args.entries(),
              .defaults = defaults({"input_state_map", "output_state", "runtime_config_map", "fixed_args", "name"}),
              .annotations = annotated(if_else_args.entries(),
                                       {{"if_branch", branch_type}, {"else_branch", branch_type}}),
              .body = if_else,
              .doc = "Creates a step that takes one of two branches.\n\n"
                     "A condition that is not a component is wrapped so that its result counts as "
                     "text in lower case: \"true\" takes the if branch, anything else the else branch.\n\n"
                     "Args:\n"
                     "    condition: A component, or a callable (a coroutine function too) given the "
                     "map of inputs.\n"
                     "    if_branch: The step or steps run when the condition holds.\n"
                     "    else_branch: The step or steps run otherwise.\n" +
                     std::string(kInputStateMapDoc) + kOutputStateDoc + kConfigDoc +
                     name_doc("generated from \"IfElse_\" and the condition's name") +
                     "\nReturns:\n"
                     "    ConditionalStep: The conditional step.\n\n"
                     "Example:\n"
                     "    if_else(lambda inputs: inputs[\"chunks\"], answer, apologise)",
              .return_annotation = module.get("ConditionalStep")});
  // The condition and the branches are required. "default" is optional because switch_ takes None
  // to mean that no fallback should be added.
  module.def({.name = "switch",
              .signature = switch_args.entries(),
              .defaults = defaults({"input_state_map", "output_state", "default", "runtime_config_map",
                                    "fixed_args", "name"}),
              .annotations = annotated(switch_args.entries(),
                                       {{"branches", rt::subscript(rt::builtin_type(PyDict_Type),
                                                                   py::make_tuple(str, branch_type))},
                                        {"default", optional_branch}}),
              .body = switch_,
              .doc = "Creates a step that takes the branch under the key its condition returns.\n\n"
                     "Args:\n"
                     "    condition: A component, or a callable given the map of inputs.\n"
                     "    branches: Maps branch keys to a step or steps; the default is added to this "
                     "very map.\n" +
                     std::string(kInputStateMapDoc) + kOutputStateDoc +
                     "    default: The step or steps run when the key names no branch.\n" + kConfigDoc +
                     name_doc("generated from \"Switch_\" and the condition's name") +
                     "\nReturns:\n"
                     "    ConditionalStep: The conditional step.\n\n"
                     "Example:\n"
                     "    switch(lambda inputs: inputs[\"mode\"], {\"fast\": fast, \"deep\": deep}, default=fast)",
              .return_annotation = module.get("ConditionalStep")});
  // output_state is required, so its annotation is the one without None, and it admits several
  // keys.
  module.def({.name = "transform",
              .signature = transform_args.entries(),
              .defaults = defaults(trailing),
              .annotations = annotated(transform_args.entries(), {{"output_state", output_keys}}),
              .body = transform,
              .doc = "Creates a step that applies an operation to state values.\n\n"
                     "Args:\n"
                     "    operation: Called with the map of inputs; its result is stored.\n"
                     "    input_states: The state keys the operation reads.\n"
                     "    output_state: The state key or keys that receive the result.\n" +
                     std::string(kConfigDoc) +
                     name_doc("generated from the operation's name, or from \"Transform\" for a lambda,") +
                     "\nReturns:\n"
                     "    StateOperatorStep: The state operation step.\n\n"
                     "Example:\n"
                     "    transform(lambda inputs: sorted(inputs[\"chunks\"]), [\"chunks\"], \"chunks\")",
              .return_annotation = module.get("StateOperatorStep")});
  // The shared table supplies the annotations of input_states and name, so only output_state is
  // given here.
  module.def({.name = "bundle",
              .signature = bundle_args.entries(),
              .defaults = defaults({"name"}),
              .annotations = annotated(bundle_args.entries(), {{"output_state", output_keys}}),
              .body = bundle,
              .doc = "Creates a step that stores the named state values together as one map.\n\n"
                     "Args:\n"
                     "    input_states: The state keys to bundle.\n"
                     "    output_state: The state key or keys that receive the map.\n" +
                     prefix_doc("Bundle") +
                     "\nReturns:\n"
                     "    StateOperatorStep: The state operation step.\n\n"
                     "Example:\n"
                     "    bundle([\"context\", \"user_query\"], \"response_synthesis_bundle\")",
              .return_annotation = module.get("StateOperatorStep")});
  // failure_branch is the one branch that may be left out, hence the annotation that admits None;
  // guard passes that None on to the step unchanged.
  module.def({.name = "guard",
              .signature = guard_args.entries(),
              .defaults = defaults({"failure_branch", "input_state_map", "output_state", "runtime_config_map",
                                    "fixed_args", "name"}),
              .annotations = annotated(guard_args.entries(),
                                       {{"success_branch", branch_type}, {"failure_branch", optional_branch}}),
              .body = guard,
              .doc = "Creates a step that lets the run pass only when its condition holds.\n\n"
                     "A condition that is not a component is wrapped so that its truth value counts. "
                     "The failure branch always ends the pipeline.\n\n"
                     "Args:\n"
                     "    condition: A component, or a callable (a coroutine function too) given the "
                     "map of inputs.\n"
                     "    success_branch: The step or steps run when the condition holds.\n"
                     "    failure_branch: The step or steps run before the pipeline ends otherwise.\n" +
                     std::string(kInputStateMapDoc) + kOutputStateDoc + kConfigDoc +
                     name_doc("generated from \"Guard_\" and the condition's name") +
                     "\nReturns:\n"
                     "    GuardStep: The guard step.\n\n"
                     "Example:\n"
                     "    guard(lambda inputs: inputs[\"chunks\"], answer, failure_branch=apologise)",
              .return_annotation = module.get("GuardStep")});
  // The own list is empty, and of the six shared entries only "name" occurs in the signature, so
  // that is the single annotation.
  module.def({.name = "terminate",
              .signature = name_args.entries(),
              .defaults = defaults({"name"}),
              .annotations = annotated(name_args.entries(), {}),
              .body = terminate,
              .doc = "Creates a step that ends the pipeline or the branch it stands in.\n\n"
                     "Args:\n" +
                     prefix_doc("Terminator") +
                     "\nReturns:\n"
                     "    TerminatorStep: The terminator step.",
              .return_annotation = module.get("TerminatorStep")});
  // toggle relies on this entry, since it fetches no_op from the module's globals.
  module.def({.name = "no_op",
              .signature = name_args.entries(),
              .defaults = defaults({"name"}),
              .annotations = annotated(name_args.entries(), {}),
              .body = no_op,
              .doc = "Creates a step that does nothing.\n\n"
                     "Args:\n" +
                     prefix_doc("NoOp") +
                     "\nReturns:\n"
                     "    NoOpStep: The no-op step.",
              .return_annotation = module.get("NoOpStep")});
  // The condition's annotation is widened by str, which replaces the shared entry, because a
  // string here names an input.
  module.def({.name = "toggle",
              .signature = toggle_args.entries(),
              .defaults = defaults({"input_state_map", "output_state", "runtime_config_map", "fixed_args", "name"}),
              .annotations = annotated(toggle_args.entries(),
                                       {{"condition", rt::union_of(condition_type, str)}, {"if_branch", branch_type}}),
              .body = toggle,
              .doc = "Creates a step that runs a branch only when its condition holds.\n\n"
                     "Args:\n"
                     "    condition: A component, a callable given the map of inputs, or the name of an "
                     "input whose truth value counts.\n"
                     "    if_branch: The step or steps run when the condition holds.\n" +
                     std::string(kInputStateMapDoc) + kOutputStateDoc + kConfigDoc +
                     prefix_doc("Toggle") +
                     "\nReturns:\n"
                     "    ConditionalStep: The conditional step, with a no-op step as its other branch.\n\n"
                     "Example:\n"
                     "    toggle(\"use_reranker\", rerank, runtime_config_map={\"use_reranker\": \"rerank\"})",
              .return_annotation = module.get("ConditionalStep")});
  // The annotation of the subgraph parameter is the string "Pipeline", a forward reference, as no
  // class of that name is imported into this module. Both state maps are required and so are
  // annotated without None.
  module.def({.name = "subgraph",
              .signature = subgraph_args.entries(),
              .defaults = defaults(trailing),
              .annotations = annotated(subgraph_args.entries(),
                                       {{"subgraph", py::str("Pipeline")},
                                        {"input_state_map", key_map},
                                        {"output_state_map", key_map}}),
              .body = subgraph,
              .doc = "Creates a step that runs a whole pipeline nested in one node.\n\n"
                     "Args:\n"
                     "    subgraph: The pipeline to run.\n"
                     "    input_state_map: Maps keys of the nested initial state to parent state keys.\n"
                     "    output_state_map: Maps parent state keys to keys of the nested final state.\n" +
                     std::string(kConfigDoc) + prefix_doc("Subgraph") +
                     "\nReturns:\n"
                     "    SubgraphStep: The subgraph step.\n\n"
                     "Example:\n"
                     "    subgraph(answering, {\"question\": \"user_query\"}, {\"response\": \"answer\"})",
              .return_annotation = module.get("SubgraphStep")});
  // input_states may be omitted here, unlike in transform and bundle, so its annotation is
  // replaced by one that admits None. squash is the one default that is not None.
  module.def({.name = "parallel",
              .signature = parallel_args.entries(),
              .defaults = defaults({"input_states", "runtime_config_map", "fixed_args", "name"},
                                   {{"squash", py::bool_(true)}}),
              .annotations = annotated(parallel_args.entries(),
                                       {{"branches", rt::subscript(rt::builtin_type(PyList_Type), branch_type)},
                                        {"input_states", rt::union_of(keys, none)},
                                        {"squash", boolean}}),
              .body = parallel,
              .doc = "Creates a step that runs its branches side by side.\n\n"
                     "Args:\n"
                     "    branches: Each a step or a list of steps run in order.\n"
                     "    input_states: The state keys the branches receive; all of the state when None.\n"
                     "    squash: True runs the branches inside one node; False makes them paths of "
                     "the graph joined by a merger node.\n" +
                     std::string(kConfigDoc) + prefix_doc("Parallel") +
                     "\nReturns:\n"
                     "    ParallelStep: The parallel step.\n\n"
                     "Example:\n"
                     "    parallel([keyword_search, [embed, vector_search]])",
              .return_annotation = module.get("ParallelStep")});
  // The three parameters before reduce_func are required. reduce_func defaults to the identity, so
  // without it the list of mapped results is itself the reduced result. output_state is narrowed
  // to a single key.
  module.def({.name = "map_reduce",
              .signature = map_reduce_args.entries(),
              .defaults = defaults(trailing, {{"reduce_func", identity_reduce}}),
              .annotations = annotated(map_reduce_args.entries(),
                                       {{"input_state_map", key_map}, {"output_state", str}}),
              .body = map_reduce,
              .doc = "Creates a step that maps a function over list inputs and reduces the results.\n\n"
                     "Args:\n"
                     "    input_state_map: Maps item keys to state keys; list values are iterated, "
                     "other values repeated.\n"
                     "    output_state: The state key that receives the reduced result.\n"
                     "    map_func: A component, or a callable given the map of one item.\n"
                     "    reduce_func: Called with the list of results; by default the list itself.\n" +
                     std::string(kConfigDoc) +
                     name_doc("generated from \"MapReduce\" and the map function's name") +
                     "\nReturns:\n"
                     "    MapReduceStep: The map-reduce step.\n\n"
                     "Example:\n"
                     "    map_reduce({\"chunk\": \"chunks\"}, \"lengths\", lambda item: len(item[\"chunk\"]), sum)",
              .return_annotation = module.get("MapReduceStep")});
}

}  // namespace vorn::steps
