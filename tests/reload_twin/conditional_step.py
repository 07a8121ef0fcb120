import warnings

from reload_twin.has_inputs_mixin import HasInputsMixin

DEFAULT_BRANCH = "__default__"


class ConditionalStep(HasInputsMixin):
    def __init__(self, name, branches, condition, input_state_map=None, output_state=None):
        HasInputsMixin.__init__(self, input_state_map)
        self.name, self.branches, self.condition, self.output_state = name, branches, condition, output_state

    def _get_state_inputs(self, state):
        if not self.input_state_map:
            return state
        return super()._get_state_inputs(state)

    async def execute(self, state, config):
        try:
            self._get_state_inputs(state)
            route = self.condition(state)
        except Exception as error:
            warnings.warn(f"Error in condition evaluation: {error}. Returning default route.")
            route = DEFAULT_BRANCH
        return {self.output_state: route}
