from orvo.errors.model_errors import ModelError

__all__ = ["ModelError"]
