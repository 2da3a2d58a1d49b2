"""Builds the QA agent from its configuration (the factory form)."""

from base.agent import BaseAgent


class QaAgent(BaseAgent):
    def __init__(self, config: dict):
        super().__init__(config["agent"]["name"], config)
        self.datasets = config["knowledge"]["datasets"]


def create_agent(config: dict) -> QaAgent:
    return QaAgent(config)
