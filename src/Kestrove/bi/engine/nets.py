"""Small feed-forward classifiers on PyTorch and on Keras, as scikit-learn estimators.

Both keep their learned weights as plain NumPy arrays (``weights_``) and rebuild the live
network on first use after loading, so a stored model holds data only, never library
objects that would need trusting.
"""

from __future__ import annotations

import contextlib
import os
import threading
from collections import OrderedDict
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.validation import check_is_fitted


def _epochs_for(n_rows: int, batch_size: int, steps: int) -> int:
    # Aim at a number of optimiser steps, not of passes: small data gets more passes.
    batches = max(1, -(-n_rows // batch_size))
    return int(min(100, max(5, -(-steps // batches))))


class _NetClassifier(ClassifierMixin, BaseEstimator):
    def __init__(self, hidden_units: int = 128, steps: int = 300, batch_size: int = 256,
                 learning_rate: float = 1e-2, weight_decay: float = 1e-4, random_state: int = 0):
        self.hidden_units = hidden_units
        self.steps = steps
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.weight_decay = weight_decay
        self.random_state = random_state

    def _targets(self, y) -> np.ndarray:
        self.classes_ = np.unique(y)
        if len(self.classes_) < 2:
            raise ValueError("a classifier needs at least two classes in y")
        return np.searchsorted(self.classes_, y).astype(np.int64)

    def predict(self, X):
        return self.classes_[np.argmax(self.predict_proba(X), axis=1)]

    def predict_proba(self, X):
        check_is_fitted(self, "weights_")
        X = np.asarray(X, dtype=np.float32)
        if X.ndim != 2 or X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[-1]} features, the network expects {self.n_features_in_}")
        return self._proba(X)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_net", None)
        return state

    def _live(self):
        net = getattr(self, "_net", None)
        if net is None:
            net = self._rebuild()
            self._net = net
        return net


@contextlib.contextmanager
def _one_thread(torch):
    # A net this small runs fastest on one thread; a pool of many only adds waiting.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(before)


class TorchMLPClassifier(_NetClassifier):
    """One hidden ReLU layer trained with Adam on cross-entropy, in PyTorch."""

    def fit(self, X, y):
        import torch
        from torch.nn import functional

        X = np.asarray(X, dtype=np.float32)
        codes = self._targets(y)
        self.n_features_in_ = X.shape[1]
        epochs = _epochs_for(len(X), self.batch_size, self.steps)
        with torch.random.fork_rng(devices=[]), _one_thread(torch):
            torch.manual_seed(self.random_state)
            net = self._network(torch)
            optimiser = torch.optim.Adam(net.parameters(), lr=self.learning_rate,
                                         weight_decay=self.weight_decay)
            order = torch.Generator().manual_seed(self.random_state)
            inputs, targets = torch.from_numpy(X), torch.from_numpy(codes)
            net.train()
            for _ in range(epochs):
                for batch in torch.randperm(len(X), generator=order).split(self.batch_size):
                    optimiser.zero_grad()
                    loss = functional.cross_entropy(net(inputs[batch]), targets[batch])
                    loss.backward()
                    optimiser.step()
        net.eval()
        state = net.state_dict()
        self.weight_names_ = list(state)
        self.weights_ = [t.detach().cpu().numpy().copy() for t in state.values()]
        self._net = net
        return self

    def _network(self, torch):
        return torch.nn.Sequential(
            torch.nn.Linear(self.n_features_in_, self.hidden_units),
            torch.nn.ReLU(),
            torch.nn.Linear(self.hidden_units, len(self.classes_)),
        )

    def _rebuild(self):
        import torch

        net = self._network(torch)
        net.load_state_dict({
            name: torch.from_numpy(np.asarray(w)) for name, w in zip(self.weight_names_, self.weights_)
        })
        return net.eval()

    def _proba(self, X: np.ndarray) -> np.ndarray:
        import torch

        with torch.no_grad(), _one_thread(torch):
            logits = self._live()(torch.from_numpy(X))
            return torch.softmax(logits, dim=1).numpy().astype(np.float64)


def _keras():
    # TensorFlow's C++ start-up chatter would otherwise fill the user's terminal.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    import tensorflow as tf

    return tf, tf.keras


# Compiled Keras models by architecture. Tracing a new model's training step costs about a
# second, far more than training one of these nets, so cross-validation folds reuse one
# model and reset its weights and optimiser state before each fit.
_COMPILED: "OrderedDict[tuple, object]" = OrderedDict()
_COMPILED_MAX = 4
_COMPILED_LOCK = threading.Lock()


def _give_back(key: tuple, model) -> None:
    """Return a compiled model to the cache once its training is over."""
    with _COMPILED_LOCK:
        _COMPILED[key] = model
        while len(_COMPILED) > _COMPILED_MAX:
            _COMPILED.popitem(last=False)


def _glorot(rng: np.random.Generator, fan_in: int, fan_out: int) -> np.ndarray:
    limit = np.sqrt(6.0 / (fan_in + fan_out))
    return rng.uniform(-limit, limit, size=(fan_in, fan_out)).astype(np.float32)


class KerasMLPClassifier(_NetClassifier):
    """One hidden ReLU layer trained with Adam on cross-entropy, in Keras on TensorFlow."""

    def fit(self, X, y):
        tf, keras = _keras()
        X = np.asarray(X, dtype=np.float32)
        codes = self._targets(y)
        self.n_features_in_ = X.shape[1]
        batch = min(self.batch_size, len(X))
        key = self._key()
        model = self._compiled(keras, key)
        rng = np.random.default_rng(self.random_state)
        model.set_weights(self._initial_weights(rng))
        for variable, start in zip(model.optimizer.variables, model._kestrove_optimiser_start):
            variable.assign(start)
        # All passes as one pre-shuffled epoch of whole batches: one call, one traced shape.
        epochs = _epochs_for(len(X), batch, self.steps)
        index = np.concatenate([rng.permutation(len(X)) for _ in range(epochs)])
        index = index[: len(index) - len(index) % batch]
        try:
            model.fit(X[index], codes[index], epochs=1, batch_size=batch, shuffle=False, verbose=0)
            self.weights_ = [np.asarray(w).copy() for w in model.get_weights()]
        finally:
            _give_back(key, model)
        self._net = None
        return self

    def _key(self):
        return (self.n_features_in_, len(self.classes_), self.hidden_units,
                float(self.learning_rate), float(self.weight_decay))

    def _initial_weights(self, rng: np.random.Generator):
        n_in, n_out, hidden = self.n_features_in_, len(self.classes_), self.hidden_units
        return [_glorot(rng, n_in, hidden), np.zeros(hidden, np.float32),
                _glorot(rng, hidden, n_out), np.zeros(n_out, np.float32)]

    def _network(self, keras):
        return keras.Sequential([
            keras.Input(shape=(self.n_features_in_,)),
            keras.layers.Dense(self.hidden_units, activation="relu"),
            keras.layers.Dense(len(self.classes_), activation="softmax"),
        ])

    def _compiled(self, keras, key):
        # Taken out of the cache while it trains: folds fitted side by side on threads must
        # never share one model (two trainings at once leave its weights as garbage).
        with _COMPILED_LOCK:
            model = _COMPILED.pop(key, None)
        if model is None:
            model = self._network(keras)
            model.compile(
                optimizer=keras.optimizers.Adam(learning_rate=self.learning_rate,
                                                weight_decay=self.weight_decay),
                loss="sparse_categorical_crossentropy",
                steps_per_execution=25,
            )
            # Build the optimiser's slots now and keep their starting values for the reset.
            model.optimizer.build(model.trainable_variables)
            model._kestrove_optimiser_start = [np.array(v) for v in model.optimizer.variables]
        return model

    def _rebuild(self):
        _, keras = _keras()
        model = self._network(keras)
        model.set_weights([np.asarray(w) for w in self.weights_])
        return model

    def _proba(self, X: np.ndarray) -> np.ndarray:
        out = self._live()(X, training=False)
        return np.asarray(out, dtype=np.float64)
