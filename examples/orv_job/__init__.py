"""Helpers of the example commands: checks of a job, progress, safe output, the K lowest."""
