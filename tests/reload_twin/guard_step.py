from reload_twin.conditional_step import DEFAULT_BRANCH, ConditionalStep


class GuardStep(ConditionalStep):
    def __init__(self, name, condition, success_branch, failure_branch=None, **kwargs):
        branches = {"success": success_branch, "failure": failure_branch, DEFAULT_BRANCH: failure_branch}
        super().__init__(name, branches, lambda inputs: "success" if condition(inputs) else "failure", **kwargs)
