// The interned names of the whole extension, for attribute, key and global lookups, one entry
// per name in alphabetical order of the Python name.
//
// Each is the Python name itself, except that "__name__" is written `dunder_name` (C++ keeps
// double underscores for itself) and a C++ keyword takes a trailing underscore (`default_`).
// Inline variables: every module shares the one object, interned once when the extension loads.
#pragma once

#include "runtime/python.hpp"

namespace vorn::names {

inline const rt::Name BasePipelineStep{"BasePipelineStep"};
inline const rt::Name ComponentStep{"ComponentStep"};
inline const rt::Name HasInputsMixin{"HasInputsMixin"};
inline const rt::Name LogStep{"LogStep"};
inline const rt::Name NoOpStep{"NoOpStep"};
inline const rt::Name StateOperatorStep{"StateOperatorStep"};
inline const rt::Name SubgraphStep{"SubgraphStep"};
inline const rt::Name TerminatorStep{"TerminatorStep"};
inline const rt::Name _generate_name{"_generate_name"};
inline const rt::Name _get_required_arguments{"_get_required_arguments"};
inline const rt::Name _prepare_inputs{"_prepare_inputs"};
inline const rt::Name _prepare_mapped_inputs{"_prepare_mapped_inputs"};
inline const rt::Name _validate_input{"_validate_input"};
inline const rt::Name _validate_mapped_inputs{"_validate_mapped_inputs"};
inline const rt::Name arg_usages{"arg_usages"};
inline const rt::Name ascii_lowercase{"ascii_lowercase"};
inline const rt::Name choices{"choices"};
inline const rt::Name component{"component"};
inline const rt::Name default_{"default"};
inline const rt::Name digits{"digits"};
inline const rt::Name dunder_class{"__class__"};
inline const rt::Name dunder_init{"__init__"};
inline const rt::Name dunder_name{"__name__"};
inline const rt::Name emit_kwargs{"emit_kwargs"};
inline const rt::Name event_emitter{"event_emitter"};
inline const rt::Name fixed_args{"fixed_args"};
inline const rt::Name input_state_map{"input_state_map"};
inline const rt::Name is_template{"is_template"};
inline const rt::Name iscoroutine{"iscoroutine"};
inline const rt::Name join{"join"};
inline const rt::Name message{"message"};
inline const rt::Name method_signatures{"method_signatures"};
inline const rt::Name name{"name"};
inline const rt::Name output_state{"output_state"};
inline const rt::Name parameters{"parameters"};
inline const rt::Name random{"random"};
inline const rt::Name required{"required"};
inline const rt::Name run{"run"};
inline const rt::Name run_profile{"run_profile"};
inline const rt::Name runtime_config_map{"runtime_config_map"};
inline const rt::Name string{"string"};

}  // namespace vorn::names
