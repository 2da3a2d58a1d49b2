"""Offers a ready agent object instead of a factory."""

from base.agent import BaseAgent

agent = BaseAgent("巡检助手", {"checks": ["disk", "load", "services"]})
