/*
 * Fills the request's symbols and input rows from the query model and renders show_form.tpt with
 * them; without a model it stops early and still returns true.
 */
#include "app/client/impl/uzarvo/show_form_command.h"

#include "app/client/impl/uzarvo/magic_rendering_helper.h"
#include "app/client/impl/uzarvo/uzarvo_request_helper.h"

namespace zarvo {

bool ShowFormCommand::handleUzarvoTaskComplete(MagicContext* context)
{
    QueryModelPtr model;
    if (!UZarvoRequestHelper::findQueryModel(*context, model))
        return true;
    MagicRenderingHelper helper(context);
    if (!helper.populateCommonSymbols(model) || !helper.populateInputRowsFromRequest(model))
        return false;
    return helper.renderPluginView("show_form.tpt");
}

} // namespace zarvo
