/*
 * Builds a guard step class on top of ConditionalStep and registers it with the module. Loading
 * defines the shared aggregator and the class; constructing a guard then normalizes its failure
 * branch, maps outcomes to branches and hands everything to the base's __init__. When the
 * conditions are evaluated, the aggregator reduces their results to one of the branch keys that
 * the constructor put in the map, so the two must keep using the same names.
 */
#include "annotations.hpp"
#include "modules.hpp"
#include "names.hpp"
#include "runtime/errors.hpp"

namespace vorn::steps {
namespace {

// The "**kwargs" entry is looked up without its asterisks, as "kwargs".
constexpr rt::Signature init_args{"self", "name", "condition", "success_branch", "failure_branch", "**kwargs"};
constexpr rt::Signature ensure_terminator_args{"name", "branch"};
constexpr rt::Signature aggregate_args{"results"};

// The aggregator that every guard makes for itself.
rt::LocalFunction guard_aggregator;

// "success" when every result is truthy, as the host's all() decides; "failure" otherwise.
py::object aggregate(const rt::Call& call) {
  // Stops at the first falsy result: [True, 0, True] gives "failure" at the 0, and the last entry
  // is not tested. Empty results skip the loop and give "success".
  for (py::handle result : call[aggregate_args["results"]]) {
    if (!rt::truthy(result)) return rt::borrow(names::failure.ptr());
  }
  return rt::borrow(names::success.ptr());
}

// A guard named "check" gets a terminator named "check_terminator". The class is looked up in the
// module's globals on each call, so a replacement made there takes effect.
py::object new_terminator(const rt::Call& call, py::handle guard_name) {
  return rt::call(call.global(names::TerminatorStep), rt::concat(rt::format(guard_name), py::str("_terminator")));
}

py::object ensure_terminator(const rt::Call& call) {
  py::handle name = call[ensure_terminator_args["name"]];
  py::handle branch = call[ensure_terminator_args["branch"]];
  py::object terminator = call.global(names::TerminatorStep);
  // No branch given still means a stop: the result is a list holding just the terminator.
  if (branch.is_none()) {
    py::list steps;
    steps.append(new_terminator(call, name));
    return steps;
  }
  // Works on the caller's own list, not a copy. Only the last element is tested, so a list that
  // went through here once is left alone the next time and does not gain a second terminator.
  if (PyList_Check(branch.ptr())) {
    if (!rt::isinstance(rt::getitem(branch, py::int_(-1)), terminator)) {
      rt::call_method(branch, names::append, new_terminator(call, name));
    }
    return rt::borrow(branch.ptr());
  }
  // A lone terminator already ends the branch and goes back as it is, without a list around it;
  // any other single step S becomes [S, terminator].
  if (rt::isinstance(branch, terminator)) return rt::borrow(branch.ptr());
  py::list steps;
  steps.append(branch);
  steps.append(new_terminator(call, name));
  return steps;
}

// `callee(**keywords, **more)`'s merge of the keywords: one given both ways is refused with the
// host's text, which names the callee as "module.qualname()".
void add_keywords(py::dict& keywords, py::handle more, py::handle callee) {
  // Entries are merged one at a time, so those before a clash are already in `keywords` when the
  // error is thrown.
  rt::for_each_item(more, [&](py::handle key, py::handle value) {
    if (rt::contains(keywords, key)) {
      py::object module = rt::getattr(callee, names::dunder_module);
      py::object qualname = rt::getattr(callee, names::dunder_qualname);
      PyErr_Format(PyExc_TypeError, "%S.%S() got multiple values for keyword argument '%S'", module.ptr(),
                   qualname.ptr(), key.ptr());
      throw py::error_already_set();
    }
    rt::setitem(keywords, key, value);
  });
}

py::object init(const rt::Call& call) {
  py::handle self = call.self();
  py::handle name = call[init_args["name"]];
  // Called through `self`, so a subclass that overrides _ensure_terminator is respected.
  py::object failure = rt::call_method(self, names::_ensure_terminator, name, call[init_args["failure_branch"]]);
  py::dict branches;
  rt::setitem(branches, names::success, call[init_args["success_branch"]]);
  rt::setitem(branches, names::failure, failure);
  // The default key shares the very object stored under "failure", so a change to that list shows
  // under both keys.
  rt::setitem(branches, call.global(names::DEFAULT_BRANCH), failure);
  py::dict keywords;
  rt::setitem(keywords, names::name, name);
  rt::setitem(keywords, names::condition, call[init_args["condition"]]);
  rt::setitem(keywords, names::branches, branches);
  rt::setitem(keywords, names::condition_aggregator, guard_aggregator.make(call));
  // The lookup starts from the class that defines this method, not from the type of `self`;
  // otherwise a subclass instance would find this same __init__ again and recurse.
  py::object base_init = rt::getattr(rt::super_of(call.defining_class(), self), names::dunder_init);
  // `name` and `condition` bind to this method's own parameters, so a clash comes from `branches`
  // or `condition_aggregator`: passing branches=... to a guard raises the TypeError.
  add_keywords(keywords, call[init_args["kwargs"]], base_init);
  // This method is the caller of the base's __init__, which a warning about its caller names.
  rt::NativeCaller caller(call.globals());
  rt::call_with_keywords(base_init, keywords);
  return rt::none();
}

}  // namespace

void load_guard_step(rt::Module& module) {
  module.set_doc("A pipeline step that stops the run when its conditions fail.");
  module.import_from("typing", {"Any"});
  module.import_from("vorn_pipeline.steps.conditional_step", {"DEFAULT_BRANCH", "ConditionalStep", "ConditionType"});
  module.import_from("vorn_pipeline.steps.pipeline_step", {"BasePipelineStep"});
  module.import_from("vorn_pipeline.steps.terminator_step", {"TerminatorStep"});

  // The names fetched from the module below are bound by the imports above, so those must run
  // first.
  py::object none = py::none();
  py::object step_type = module.get("BasePipelineStep");
  py::object steps_type = rt::subscript(rt::builtin_type(PyList_Type), step_type);
  py::object branch_type = rt::union_of(step_type, steps_type);
  // Must be defined before any guard is constructed, as init makes its aggregator from this one
  // definition.
  guard_aggregator.define(module, {.name = "<lambda>",
                                   .qualname = "GuardStep.__init__.<locals>.<lambda>",
                                   .signature = aggregate_args,
                                   .body = aggregate});
  // `class_cell` goes with init's use of the defining class, and `_ensure_terminator` is static,
  // so it receives the guard's name as an argument instead of reading it from an instance that the
  // base has not yet initialized.
  module.define_class("GuardStep", {module.get("ConditionalStep")},
                      "A conditional step that lets the run go on only when all its conditions hold.\n\n"
                      "The run continues through the success branch when every condition result is "
                      "truthy; otherwise, and when the conditions cannot be evaluated, it takes the "
                      "failure branch, which always ends in a terminator and so ends the pipeline.")
      .method({.name = "__init__",
               .signature = init_args,
               .defaults = {{"failure_branch", none}},
               .annotations = {{"name", str_annotation()},
                               {"condition", module.get("ConditionType")},
                               {"success_branch", branch_type},
                               {"failure_branch", rt::union_of(branch_type, none)},
                               {"kwargs", module.get("Any")}},
               .body = init,
               .doc = "Initializes the guard with its condition, its success branch and its failure "
                      "branch, which is made to end in a terminator named after the guard.",
               .class_cell = true})
      .static_method({.name = "_ensure_terminator",
                      .signature = ensure_terminator_args,
                      .annotations = {{"name", str_annotation()}, {"branch", rt::union_of(branch_type, none)}},
                      .body = ensure_terminator,
                      .doc = "Returns the failure branch ending in a terminator: a terminator is appended to "
                             "a list in place, wrapped with any other step in a new list, or made alone.",
                      .return_annotation = steps_type})
      .build();
}

}  // namespace vorn::steps
