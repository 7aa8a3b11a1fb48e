"""Automated modelling jobs. Each ``fit()`` returns its results followed by a status dictionary."""

from types import ModuleType
from typing import Any, Callable, Dict, Optional, Tuple, Union

import pandas as pd

Data = Union[pd.DataFrame, str]
Status = Dict[str, Any]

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
    test_data: Data
    train_data: Data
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
        train_data: Data,
        test_data: Data,
        token: Optional[str],
        label_level: Any = None,
        app_type: Optional[str] = None,
        prediction_algorithm: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, Optional[pd.DataFrame], Status]: ...

class train:
    label_level: Any
    target: Any
    app_type: Optional[str]
    train_data: Data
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
        train_data: Data,
        token: Optional[str],
        label_level: Any = None,
        app_type: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Status]: ...

class score:
    prediction_algorithm: Optional[str]
    test_data: Data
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
        test_data: Data,
        training_slug: Any,
        token: Optional[str],
        prediction_algorithm: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Optional[pd.DataFrame], Status]: ...

class AutoFE:
    target: Any
    app_type: Optional[str]
    df: pd.DataFrame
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
        train_df: pd.DataFrame,
        token: Optional[str],
        app_type: Optional[str] = None,
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, Any, Status]: ...

class AutoFE_Test:
    df: pd.DataFrame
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
        test_df: pd.DataFrame,
        fe_slug: Any,
        token: Optional[str],
        platform: Optional[str] = None,
        filename: Optional[str] = None,
        model_directory: Optional[str] = None,
    ) -> None: ...
    def fit(self) -> Tuple[Any, Any, Status]: ...
