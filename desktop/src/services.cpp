/*
 * Builds the services the commands share, over one HTTP client and one secret store. create
 * settles the store, then makes the client, the one step here that returns an error, and only then
 * constructs the rest. Draft and unsent recordings are sealed through one vault, the history
 * through another.
 */
#include "services.h"

#include "dictation/pipeline.h"
#include "kelmor/version.h"
#include "store/secrets/keychain.h"
#include "store/unsent.h"

namespace kelmor::desktop {

namespace {

// The data keys' vaults, each knowing the files sealed under its key, so that
// a key the keyring only hides is never replaced while they exist.
vault::Vault history_vault(const secrets::SharedSecretStore& store, const std::filesystem::path& data_folder) {
    // A failed look counts as a file that exists: exists gives false with ec set, for instance
    // when the folder may not be searched, and the key must not be replaced on such a doubt. A
    // file that is plainly missing leaves ec clear and gives false.
    return vault::Vault(store, secrets::SecretName::history_key(), [file = data_folder / "history.klh"] {
        std::error_code ec;
        return std::filesystem::exists(file, ec) || ec;
    });
}

vault::Vault unsent_vault(const secrets::SharedSecretStore& store, const std::filesystem::path& data_folder) {
    // Both paths must stay the ones the Services constructor opens, or the check would look past
    // sealed files.
    return vault::Vault(store, secrets::SecretName::unsent_key(),
                        [draft = data_folder / "draft.kld", folder = data_folder / "unsent"] {
                            return draft::holds_sealed(draft) || unsent::holds_recordings(folder);
                        });
}

}  // namespace

// Members are initialised in the order the class declares them: http has to come before those
// built from it, and secrets, which moves store away, after those that still take store.
Services::Services(providers::Http http_client, secrets::SharedSecretStore store, const vault::Vault& unsent_vault,
                   const std::filesystem::path& data_folder)
    : http(std::move(http_client)),
      stt(http),
      dictation(std::make_shared<pipeline::SttClientOf>(stt), store,
                std::make_shared<unsent::UnsentStore>(data_folder / "unsent", unsent_vault)),
      assistant(http, store),
      history(data_folder / "history.klh", history_vault(store, data_folder)),
      draft(data_folder / "draft.kld", unsent_vault),
      restart_mark(data_folder / "restart-mark"),
      secrets(std::move(store)),
      reader(std::make_shared<::kelmor::reader::Reader>(http, secrets)),
      microphone(alsa_microphone()),
      live_service(realtime_service(http.endpoints().mistral)) {}

Result<std::unique_ptr<Services>, providers::ProviderError> Services::create(const std::filesystem::path& data_folder,
                                                                             providers::Endpoints endpoints,
                                                                             secrets::SharedSecretStore store) {
    if (!store) store = std::make_shared<secrets::KeychainStore>(kAppId);
    KELMOR_ASSIGN_OR_RETURN(auto http, providers::Http::create(std::move(endpoints)));
    // Made while store is still held here, before the next line gives it away.
    const vault::Vault shared = unsent_vault(store, data_folder);
    return std::make_unique<Services>(std::move(http), std::move(store), shared, data_folder);
}

}  // namespace kelmor::desktop
