// The interned names of the whole extension, for attribute, key and global lookups, one entry
// per name in alphabetical order of the Python name.
//
// Each is the Python name itself, except that "__name__" is written `dunder_name` (C++ keeps
// double underscores for itself) and a C++ keyword takes a trailing underscore (`default_`).
// Inline variables: every module shares the one object, interned once when the extension loads.
#pragma once

#include "runtime/python.hpp"

namespace vorn::names {

// The load code must store each global under exactly this string: pipeline.cpp looks the class up
// by name when an operator runs, so a spelling that differs from the import in load_pipeline still
// compiles and fails only at that lookup.
inline const rt::Name BasePipelineStep{"BasePipelineStep"};
inline const rt::Name Callable{"Callable"};
inline const rt::Name Component{"Component"};
inline const rt::Name ComponentStep{"ComponentStep"};
inline const rt::Name ConditionInputs{"ConditionInputs"};
inline const rt::Name ConditionalStep{"ConditionalStep"};
inline const rt::Name DEFAULT_BRANCH{"DEFAULT_BRANCH"};
inline const rt::Name GuardStep{"GuardStep"};
inline const rt::Name HasInputsMixin{"HasInputsMixin"};
inline const rt::Name LogStep{"LogStep"};
// Only the outermost drawing starts with this global's value; nested graphs are drawn with is_root
// false and leave it out.
inline const rt::Name MERMAID_HEADER{"MERMAID_HEADER"};
inline const rt::Name MapReduceStep{"MapReduceStep"};
inline const rt::Name NoOpStep{"NoOpStep"};
inline const rt::Name ParallelStep{"ParallelStep"};
inline const rt::Name StateOperatorStep{"StateOperatorStep"};
inline const rt::Name SubgraphStep{"SubgraphStep"};
// The chain builder gets this class as its stop type, and a chain that stopped there is not joined
// to END a second time.
inline const rt::Name TerminatorStep{"TerminatorStep"};
// Entries follow character codes: capitals come first, then the underscore, then lowercase
// letters. MERMAID_HEADER therefore stands before MapReduceStep, and this entry stands between
// TerminatorStep and add_conditional_edges.
inline const rt::Name _add_branch_to_graph{"_add_branch_to_graph"};
inline const rt::Name _add_to_graph_expanded{"_add_to_graph_expanded"};
inline const rt::Name _add_to_graph_squashed{"_add_to_graph_squashed"};
inline const rt::Name _apply_map{"_apply_map"};
inline const rt::Name _ensure_terminator{"_ensure_terminator"};
inline const rt::Name _execute_condition{"_execute_condition"};
inline const rt::Name _generate_name{"_generate_name"};
inline const rt::Name _get_active_endpoints{"_get_active_endpoints"};
inline const rt::Name _get_base_diagram{"_get_base_diagram"};
inline const rt::Name _get_branch_entry_point{"_get_branch_entry_point"};
inline const rt::Name _get_branch_entry_points{"_get_branch_entry_points"};
inline const rt::Name _get_required_arguments{"_get_required_arguments"};
inline const rt::Name _get_state_inputs{"_get_state_inputs"};
inline const rt::Name _get_step_by_name{"_get_step_by_name"};
inline const rt::Name _initialize_condition{"_initialize_condition"};
inline const rt::Name _prepare_input_data{"_prepare_input_data"};
inline const rt::Name _prepare_inputs{"_prepare_inputs"};
inline const rt::Name _prepare_mapped_inputs{"_prepare_mapped_inputs"};
inline const rt::Name _prepare_mapped_inputs_for_each_item{"_prepare_mapped_inputs_for_each_item"};
inline const rt::Name _process_sequential_branch{"_process_sequential_branch"};
inline const rt::Name _run_sequential_steps{"_run_sequential_steps"};
inline const rt::Name _selected_route{"_selected_route"};
inline const rt::Name _validate_input{"_validate_input"};
inline const rt::Name _validate_mapped_inputs{"_validate_mapped_inputs"};
inline const rt::Name add_conditional_edges{"add_conditional_edges"};
inline const rt::Name add_edge{"add_edge"};
inline const rt::Name add_node{"add_node"};
inline const rt::Name add_to_graph{"add_to_graph"};
inline const rt::Name append{"append"};
inline const rt::Name arg_usages{"arg_usages"};
inline const rt::Name ascii_lowercase{"ascii_lowercase"};
inline const rt::Name asyncio{"asyncio"};
inline const rt::Name branches{"branches"};
inline const rt::Name choices{"choices"};
inline const rt::Name component{"component"};
inline const rt::Name condition{"condition"};
inline const rt::Name condition_aggregator{"condition_aggregator"};
// LangGraph reads user settings from under this key of a run's config, so start_run nests the
// caller's whole config here instead of merging it with the engine's own settings.
inline const rt::Name configurable{"configurable"};
// The << operator uses this to give a subgraph step an output map that is a separate dict from its
// input map.
inline const rt::Name deepcopy{"deepcopy"};
// Python sees only the string, so the trailing underscore never reaches a lookup.
inline const rt::Name default_{"default"};
inline const rt::Name digits{"digits"};
// The dunder_ entries are sorted by their C++ spelling, so they stand among the d names and not
// with the names that begin with an underscore.
inline const rt::Name dunder_class{"__class__"};
inline const rt::Name dunder_init{"__init__"};
inline const rt::Name dunder_module{"__module__"};
inline const rt::Name dunder_name{"__name__"};
inline const rt::Name dunder_qualname{"__qualname__"};
inline const rt::Name else_branch{"else_branch"};
inline const rt::Name emit_kwargs{"emit_kwargs"};
inline const rt::Name event_emitter{"event_emitter"};
inline const rt::Name execute{"execute"};
inline const rt::Name failure{"failure"};
inline const rt::Name fixed_args{"fixed_args"};
inline const rt::Name gather{"gather"};
// Called with the key alone, a dict's get answers None for an absent key, which debug_mode counts
// as off.
inline const rt::Name get{"get"};
inline const rt::Name get_all_steps{"get_all_steps"};
inline const rt::Name if_branch{"if_branch"};
inline const rt::Name if_else{"if_else"};
// Passed as a keyword argument when << wraps a pipeline, so the string must stay equal to the
// parameter name of the Python callable.
inline const rt::Name input_state_map{"input_state_map"};
inline const rt::Name inspect{"inspect"};
inline const rt::Name is_template{"is_template"};
inline const rt::Name iscoroutine{"iscoroutine"};
inline const rt::Name iscoroutinefunction{"iscoroutinefunction"};
inline const rt::Name join{"join"};
inline const rt::Name lower{"lower"};
inline const rt::Name map_func{"map_func"};
inline const rt::Name mapped{"mapped"};
inline const rt::Name merged{"merged"};
inline const rt::Name message{"message"};
inline const rt::Name method_signatures{"method_signatures"};
// Serves both as an attribute of a pipeline and as a keyword argument, to the constructor, the
// cache decorator and the subgraph step; changing the string would affect all of these.
inline const rt::Name name{"name"};
inline const rt::Name no_op{"no_op"};
// Read from two kinds of object in pipeline.cpp: a graph builder, where it maps names to node
// specs, and a drawable graph, where it maps ids to drawn nodes.
inline const rt::Name nodes{"nodes"};
inline const rt::Name output_state{"output_state"};
inline const rt::Name parameters{"parameters"};
inline const rt::Name pop{"pop"};
inline const rt::Name random{"random"};
inline const rt::Name reduce_func{"reduce_func"};
inline const rt::Name required{"required"};
inline const rt::Name run{"run"};
inline const rt::Name run_profile{"run_profile"};
inline const rt::Name runtime_config_map{"runtime_config_map"};
inline const rt::Name select_path{"select_path"};
inline const rt::Name squash{"squash"};
inline const rt::Name string{"string"};
inline const rt::Name success{"success"};
inline const rt::Name to_thread{"to_thread"};
inline const rt::Name update{"update"};
// Requests the stream mode in start_run and later picks that mode's events out in final_state, so
// both ends have to use the same string.
inline const rt::Name values{"values"};
inline const rt::Name warn{"warn"};

}  // namespace vorn::names
