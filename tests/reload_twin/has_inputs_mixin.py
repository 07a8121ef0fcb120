class HasInputsMixin:
    def __init__(self, input_state_map=None):
        self.input_state_map = input_state_map or {}

    def _get_state_inputs(self, state):
        return {name: state[key] for name, key in self.input_state_map.items()}
