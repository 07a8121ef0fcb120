import pytest

from vorn_pipeline.utils.has_inputs_mixin import HasInputsMixin

QUESTION = "what is retrieval-augmented generation?"


@pytest.fixture
def clashing():
    """Inputs where one name comes from all three sources and one configuration key is absent."""
    return HasInputsMixin(
        {"query": "user_query", "top_k": "k"},
        {"top_k": "retrieval_top_k", "mode": "mode"},
        {"top_k": 5},
    )


def configured(**values):
    return {"configurable": values}


class TestConstructor:
    def test_missing_maps_become_distinct_empty_dicts(self):
        mixin = HasInputsMixin()
        maps = [mixin.input_state_map, mixin.runtime_config_map, mixin.fixed_args]
        assert maps == [{}, {}, {}]
        assert len({id(m) for m in maps}) == 3
        assert HasInputsMixin().fixed_args is not mixin.fixed_args

    def test_empty_map_is_replaced_by_a_map_of_its_own(self):
        given = {}
        mixin = HasInputsMixin(fixed_args=given)
        given["late"] = 1
        assert mixin.fixed_args == {}
        assert mixin.fixed_args is not given

    def test_non_empty_maps_are_kept_as_the_very_objects(self):
        state_map, config_map, fixed = {"a": "x"}, {"b": "y"}, {"c": 1}
        mixin = HasInputsMixin(input_state_map=state_map, runtime_config_map=config_map, fixed_args=fixed)
        assert mixin.input_state_map is state_map
        assert mixin.runtime_config_map is config_map
        assert mixin.fixed_args is fixed
        fixed["d"] = 2
        assert mixin._prepare_mapped_inputs({"x": 0}, configured(y=0)) == {"a": 0, "b": 0, "c": 1, "d": 2}


class TestMergeWithClash:
    def test_later_sources_win_and_keep_the_first_position(self, clashing):
        inputs = clashing._prepare_mapped_inputs({"user_query": QUESTION, "k": 3}, configured(retrieval_top_k=10))
        assert list(inputs.items()) == [("query", QUESTION), ("top_k", 5), ("mode", None)]

    def test_validation_reports_the_absent_configuration_key(self, clashing):
        with pytest.raises(KeyError) as raised:
            clashing._validate_mapped_inputs({"user_query": QUESTION, "k": 3}, configured(retrieval_top_k=10))
        assert raised.value.args == ("Missing required keys in config: ['mode']",)

    def test_safe_inputs_leave_out_the_absent_state_key(self, clashing):
        inputs = clashing._prepare_safe_inputs({"k": 3}, configured(retrieval_top_k=10))
        assert list(inputs.items()) == [("top_k", 5), ("mode", None)]

    @pytest.mark.parametrize(
        "strict_inputs",
        [
            lambda mixin: mixin._get_state_inputs({"k": 3}),
            lambda mixin: mixin._prepare_mapped_inputs({"k": 3}, configured(retrieval_top_k=10)),
        ],
        ids=["state-inputs", "mapped-inputs"],
    )
    def test_strict_inputs_fail_with_the_state_lookup_error(self, clashing, strict_inputs):
        with pytest.raises(KeyError) as raised:
            strict_inputs(clashing)
        assert raised.value.args == ("user_query",)

    def test_validation_reports_the_state_before_reading_the_configuration(self, clashing):
        with pytest.raises(KeyError) as raised:
            clashing._validate_mapped_inputs({"k": 3}, {})  # a configuration read would fail differently
        assert raised.value.args == ("Missing required keys in state: ['user_query']",)


VALIDATION_CASES = [
    pytest.param({"a": "x", "b": "x", "c": "y"}, {}, {"y": 1}, {},
                 "Missing required keys in state: ['x', 'x']", id="state-key-named-twice"),
    pytest.param({"a": "z", "b": "x"}, {}, {}, {},
                 "Missing required keys in state: ['z', 'x']", id="state-keys-in-map-order"),
    pytest.param({"a": "x"}, {"b": "p", "c": "q"}, {}, configured(),
                 "Missing required keys in state: ['x']", id="state-error-wins-over-config-error"),
    pytest.param({}, {"b": "p", "c": "q", "d": "p"}, {}, configured(q=1),
                 "Missing required keys in config: ['p', 'p']", id="config-keys-in-map-order"),
    pytest.param({}, {"b": "p"}, {}, {}, "configurable", id="config-without-configurable"),
]


class TestValidation:
    @pytest.mark.parametrize("state_map, config_map, state, config, message", VALIDATION_CASES)
    def test_missing_keys(self, state_map, config_map, state, config, message):
        mixin = HasInputsMixin(state_map, config_map, {"ignored": "never tested"})
        with pytest.raises(KeyError) as raised:
            mixin._validate_mapped_inputs(state, config)
        assert raised.value.args == (message,)

    def test_keys_holding_none_count_as_present(self):
        mixin = HasInputsMixin({"a": "x"}, {"b": "p"})
        state, config = {"x": None}, configured(p=None)
        assert mixin._validate_mapped_inputs(state, config) is None
        assert mixin._check_available_inputs(state, config) == ([], [])
        assert mixin._prepare_mapped_inputs(state, config) == {"a": None, "b": None}

    def test_empty_maps_never_read_the_configuration(self):
        mixin = HasInputsMixin(fixed_args={"f": 1})
        assert mixin._validate_mapped_inputs({}, {}) is None
        assert mixin._check_available_inputs({}, {}) == ([], [])
        assert mixin._get_runtime_inputs({}) == {}
        assert mixin._prepare_mapped_inputs({}, {}) == {"f": 1}
        assert mixin._prepare_safe_inputs({}, {}) == {"f": 1}

    def test_non_empty_config_map_needs_configurable_everywhere(self):
        mixin = HasInputsMixin(runtime_config_map={"b": "p"})
        for operation in (mixin._check_available_inputs, mixin._prepare_mapped_inputs, mixin._prepare_safe_inputs):
            with pytest.raises(KeyError) as raised:
                operation({}, {})
            assert raised.value.args == ("configurable",)

    def test_check_lists_both_sides_without_raising(self):
        mixin = HasInputsMixin({"a": "x", "b": "y"}, {"c": "p", "d": "q"})
        missing = mixin._check_available_inputs({"y": 1}, configured(q=2))
        assert missing == (["x"], ["p"])


class TestSources:
    def test_absent_configuration_key_gives_none_and_absent_state_key_is_left_out(self):
        mixin = HasInputsMixin({"a": "x", "b": "y"}, {"c": "p", "d": "q"})
        assert mixin._get_runtime_inputs(configured(q=2)) == {"c": None, "d": 2}
        assert list(mixin._get_safe_state_inputs({"y": 1, "x": 0})) == ["a", "b"]
        assert mixin._get_safe_state_inputs({"y": 1}) == {"b": 1}

    def test_values_are_the_very_objects_of_their_sources(self):
        chunks, shared = [1, 2], {"k": []}
        mixin = HasInputsMixin({"chunks": "chunks"}, {"options": "options"}, {"shared": shared})
        options = object()
        first = mixin._prepare_mapped_inputs({"chunks": chunks}, configured(options=options))
        second = mixin._prepare_mapped_inputs({"chunks": chunks}, configured(options=options))
        assert first is not second
        assert first["chunks"] is chunks and first["options"] is options
        assert first["shared"] is second["shared"] is shared

    def test_reassigned_map_takes_effect_at_the_next_call(self):
        mixin = HasInputsMixin({"a": "x"})
        mixin.input_state_map = {"b": "y"}
        assert mixin._prepare_mapped_inputs({"y": 7}, {}) == {"b": 7}

    def test_mappings_other_than_dicts_are_read_through_their_items(self):
        from types import MappingProxyType

        mixin = HasInputsMixin(MappingProxyType({"a": "x"}), MappingProxyType({"b": "p"}), MappingProxyType({"c": 3}))
        assert mixin._prepare_mapped_inputs({"x": 1}, configured(p=2)) == {"a": 1, "b": 2, "c": 3}


class TestOverrides:
    def test_merges_use_the_subclass_state_and_runtime_inputs(self):
        class Step(HasInputsMixin):
            def __init__(self):
                super().__init__(fixed_args={"fixed": True})
                self.own = {"own": "state"}

            def _get_state_inputs(self, state):
                return self.own

            def _get_safe_state_inputs(self, state):
                return {"safe": state}

            def _get_runtime_inputs(self, config):
                return {"runtime": config}

        step = Step()
        merged = step._prepare_mapped_inputs({}, "cfg")
        assert merged is step.own
        assert merged == {"own": "state", "runtime": "cfg", "fixed": True}
        assert step._prepare_safe_inputs("st", "cfg") == {"safe": "st", "runtime": "cfg", "fixed": True}

    @pytest.mark.parametrize("overridden", ["_get_state_inputs", "_get_runtime_inputs"])
    def test_overriding_either_source_alone_is_used(self, overridden):
        replacements = {
            "_get_state_inputs": lambda self, state: {"a": "from override", "extra": 1},
            "_get_runtime_inputs": lambda self, config: {"b": "from override", "a": 2},
        }
        Step = type("Step", (HasInputsMixin,), {overridden: replacements[overridden]})
        step = Step({"a": "x"}, {"b": "p"}, {"c": 3})
        expected = {
            "_get_state_inputs": {"a": "from override", "extra": 1, "b": 0, "c": 3},
            "_get_runtime_inputs": {"a": 2, "b": "from override", "c": 3},
        }
        assert step._prepare_mapped_inputs({"x": 1}, configured(p=0)) == expected[overridden]

    def test_method_set_on_the_instance_is_used(self):
        mixin = HasInputsMixin({"a": "x"}, {"b": "p"})
        mixin._get_runtime_inputs = lambda config: {"b": "instance"}
        assert mixin._prepare_mapped_inputs({"x": 1}, {}) == {"a": 1, "b": "instance"}
