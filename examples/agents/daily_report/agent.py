"""A workflow agent: the host builds it through create_workflow."""

from base.workflow import BaseWorkflow


def create_workflow(config: dict) -> BaseWorkflow:
    return BaseWorkflow(config["agent"]["name"], list(config["steps"]))
