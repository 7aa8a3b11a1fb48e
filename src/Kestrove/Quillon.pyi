"""Automated modelling jobs. Each ``fit()`` returns its results followed by a status dictionary."""

from types import ModuleType
from typing import Any, Callable, Dict, Optional, Tuple, Union

import pandas as _pd

_Data = Union[_pd.DataFrame, str]
_Status = Dict[str, Any]

models: ModuleType
schemas: ModuleType
crud: ModuleType
get_db_session: Callable[[], Any]
KestroveQuillon: Any
preprocessing: Any
get_current_time: Callable[[], Any]
verify_token: Callable[[Any, Any], Any]
send_error_notification_mail: Callable[..., Any]
pd: ModuleType
os: ModuleType

class quillon:
    label_level: Any
    target: Any
    app_type: Optional[str]
    prediction_algorithm: Optional[str]
    test_data: _Data
    train_data: _Data
    token: Optional[str]
    platform: str
    filename: Optional[str]
    model_directory: Optional[str]
    db: Any
    user_id: Any
    token_id: Any
    response: Dict[str, Any]
    def __init__(
        self,
        target: Any,
        train_data: _Data,
        test_data: _Data,
        token: Optional[str],
        label_level: Any = None,
        app_type: Optional[str] = None,
        prediction_algorithm: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, Optional[_pd.DataFrame], _Status]: ...

class train:
    label_level: Any
    target: Any
    app_type: Optional[str]
    train_data: _Data
    token: Optional[str]
    platform: str
    filename: Optional[str]
    model_directory: Optional[str]
    db: Any
    user_id: Any
    token_id: Any
    response: Dict[str, Any]
    def __init__(
        self,
        target: Any,
        train_data: _Data,
        token: Optional[str],
        label_level: Any = None,
        app_type: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, _Status]: ...

class score:
    prediction_algorithm: Optional[str]
    test_data: _Data
    training_slug: Any
    token: Optional[str]
    platform: str
    filename: Optional[str]
    model_directory: Optional[str]
    db: Any
    user_id: Any
    token_id: Any
    response: Dict[str, Any]
    def __init__(
        self,
        test_data: _Data,
        training_slug: Any,
        token: Optional[str],
        prediction_algorithm: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Optional[_pd.DataFrame], _Status]: ...

class AutoFE:
    target: Any
    app_type: Optional[str]
    df: _pd.DataFrame
    token: Optional[str]
    platform: str
    filename: Optional[str]
    model_directory: Optional[str]
    db: Any
    user_id: Any
    token_id: Any
    def __init__(
        self,
        target: Any,
        train_df: _pd.DataFrame,
        token: Optional[str],
        app_type: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, Any, _Status]: ...

class AutoFE_Test:
    df: _pd.DataFrame
    fe_slug: Any
    token: Optional[str]
    platform: str
    filename: Optional[str]
    model_directory: Optional[str]
    db: Any
    user_id: Any
    token_id: Any
    def __init__(
        self,
        test_df: _pd.DataFrame,
        fe_slug: Any,
        token: Optional[str],
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, _Status]: ...
