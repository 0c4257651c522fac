// Everything the generated bindings use.
#pragma once

#include "platform/mojo/bindings/enum_utils.h"
#include "platform/mojo/bindings/lib/bindings_internal.h"
#include "platform/mojo/bindings/lib/serialization.h"
#include "platform/mojo/bindings/lib/validation_context.h"
#include "platform/mojo/bindings/lib/validation_errors.h"
#include "platform/mojo/bindings/lib/validation_util.h"
#include "platform/mojo/bindings/lib/value_util.h"
#include "platform/mojo/bindings/message.h"
#include "platform/mojo/bindings/message_receiver.h"
#include "platform/mojo/bindings/pending_receiver.h"
#include "platform/mojo/bindings/pending_remote.h"
#include "platform/mojo/bindings/raw_ptr_impl_ref_traits.h"
#include "platform/mojo/bindings/receiver.h"
#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/bindings/struct_ptr.h"
#include "platform/mojo/bindings/struct_traits.h"
